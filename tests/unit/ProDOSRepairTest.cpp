// The checker's repairs: leaked blocks returned and a file count put right, through the change
// engine, with every write failing or dropped from the Nth on; whatever N, the volume stays
// sound, every file reads as before, and a second repair finishes the job. A run of leaked
// blocks that holds a DOS 3.3 volume is never returned.

#include "Pellix/Exception.h"
#include "ProDOS/Check.h"
#include "ProDOS/Repair.h"
#include "support/FaultyDevice.h"
#include "support/MemoryDevice.h"
#include "support/Patterns.h"
#include "support/ProDOSSnapshot.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <cerrno>

using ProDOS::Finding;
using ProDOS::Repair;
using testsupport::FaultyDevice;
using testsupport::MemoryDevice;
using testsupport::pattern;

namespace {

constexpr unsigned kBlocks = 8000; // two bit map blocks
constexpr unsigned kBitmap = 6;

void markUsed(std::vector<uint8_t>& image, unsigned first, unsigned count) {
    for (unsigned b = first; b < first + count; ++b)
        image[kBitmap * 512 + b / 8] &= static_cast<uint8_t>(~(0x80u >> (b % 8)));
}

// A sound volume, then leaks in both bit map blocks (one run across them), a file count one
// high in the volume directory and one in a subdirectory, and a leaked run holding a DOS 3.3
// volume table of contents.
std::vector<uint8_t> damaged(unsigned& dosBlock) {
    Tools::ProDOSBuilder b("Repair", kBlocks);
    b.addFile("Keep1", pattern(5000, 1));
    b.addFile("D/Keep2", pattern(200000, 2));
    b.addFile("Keep3", pattern(700, 3)).resource = pattern(1500, 4);
    std::vector<uint8_t> image = b.build();
    const unsigned subdirectory = b.placement("D").keyPointer;
    markUsed(image, 3000, 40);
    markUsed(image, 4090, 20);
    markUsed(image, 7990, 10);
    image[2 * 512 + 4 + 0x21] += 1;
    image[subdirectory * 512 + 4 + 0x21] += 1;
    dosBlock = 6000;
    markUsed(image, dosBlock - 8, 280);
    uint8_t* vtoc = image.data() + dosBlock * 512;
    vtoc[0x01] = 17;
    vtoc[0x02] = 15;
    vtoc[0x03] = 3;
    vtoc[0x27] = 122;
    vtoc[0x34] = 35;
    vtoc[0x35] = 16;
    vtoc[0x37] = 1;
    return image;
}

bool isFree(const std::vector<uint8_t>& image, unsigned b) {
    return image[kBitmap * 512 + b / 8] & (0x80u >> (b % 8));
}

TEST(ProDOSRepair, ReturnsLeaksAndPutsCountsRightKeepingADOSVolume) {
    unsigned dosBlock = 0;
    const std::vector<uint8_t> image = damaged(dosBlock);
    auto device = MemoryDevice::Make(image, false);
    const auto files = testsupport::prodosSnapshot(device);

    const Repair::Report looked = Repair::Look(*device);
    EXPECT_FALSE(looked.clean());
    EXPECT_EQ(looked.before.count(Finding::Kind::CountAbove), 2u);
    EXPECT_EQ(looked.before.count(Finding::Kind::LeakedBlock), 4u);
    ASSERT_EQ(looked.kept.size(), 1u);
    EXPECT_EQ(device->bytes(), image) << "a look writes nothing";

    const Repair::Report report = Repair::Run(device);
    EXPECT_TRUE(report.clean()) << testsupport::prodosFindings(*device);
    EXPECT_EQ(report.repaired.size(), 5u);
    EXPECT_EQ(report.after.findings.size(), 1u);
    EXPECT_EQ(report.after.leakedBlocks, 280u);
    EXPECT_EQ(testsupport::prodosSnapshot(device), files);
    for (unsigned b : {3000u, 3039u, 4090u, 4095u, 4096u, 4109u, 7999u})
        EXPECT_TRUE(isFree(device->bytes(), b)) << b;
    for (unsigned b = dosBlock - 8; b < dosBlock + 272; ++b)
        ASSERT_FALSE(isFree(device->bytes(), b)) << b;

    // Nothing left to do.
    const std::vector<uint8_t> repaired = device->bytes();
    const Repair::Report again = Repair::Run(device);
    EXPECT_TRUE(again.clean());
    EXPECT_TRUE(again.repaired.empty());
    EXPECT_EQ(device->bytes(), repaired);
}

TEST(ProDOSRepair, AVolumeWithProblemsIsLeftAsItIs) {
    unsigned dosBlock = 0;
    std::vector<uint8_t> image = damaged(dosBlock);
    // Two files claim one block: a problem no repair may guess at.
    image[2 * 512 + 4 + 0x27 + 0x11] = image[2 * 512 + 4 + 2 * 0x27 + 0x11];
    image[2 * 512 + 4 + 0x27 + 0x12] = image[2 * 512 + 4 + 2 * 0x27 + 0x12];
    auto device = MemoryDevice::Make(image, false);
    ASSERT_FALSE(ProDOS::Check::Run(*device).sound());
    const Repair::Report report = Repair::Run(device);
    EXPECT_FALSE(report.clean());
    EXPECT_TRUE(report.repaired.empty());
    EXPECT_EQ(device->bytes(), image);
}

void everyWrite(FaultyDevice::Mode mode) {
    unsigned dosBlock = 0;
    const std::vector<uint8_t> image = damaged(dosBlock);
    const auto files = testsupport::prodosSnapshot(MemoryDevice::Make(image));
    auto counted = std::make_shared<FaultyDevice>(MemoryDevice::Make(image, false), mode, 0);
    Repair::Run(counted);
    const unsigned writes = counted->writes();
    ASSERT_GE(writes, 4u);
    for (unsigned n = 1; n <= writes; ++n) {
        SCOPED_TRACE("fault from write " + std::to_string(n));
        auto inner = MemoryDevice::Make(image, false);
        auto faulty = std::make_shared<FaultyDevice>(inner, mode, n);
        try {
            Repair::Run(faulty);
            EXPECT_EQ(mode, FaultyDevice::DropFrom);
        } catch (const Pellix::Exception& e) {
            EXPECT_EQ(mode, FaultyDevice::FailFrom) << e.what();
            EXPECT_EQ(e.error(), EIO) << e.what();
        }
        EXPECT_EQ(testsupport::prodosFindings(*inner, true), "");
        EXPECT_EQ(testsupport::prodosSnapshot(inner), files);
        for (unsigned b = dosBlock - 8; b < dosBlock + 272; ++b)
            ASSERT_FALSE(isFree(inner->bytes(), b)) << b;
        // Run again on what was left, the repair ends the job.
        const Repair::Report second = Repair::Run(inner);
        EXPECT_TRUE(second.clean()) << testsupport::prodosFindings(*inner);
        EXPECT_EQ(second.after.leakedBlocks, 280u);
        EXPECT_EQ(testsupport::prodosSnapshot(inner), files);
    }
}

TEST(ProDOSRepair, EveryWriteFailingFromTheNthOn) {
    everyWrite(FaultyDevice::FailFrom);
}

TEST(ProDOSRepair, EveryWriteDroppedFromTheNthOn) {
    everyWrite(FaultyDevice::DropFrom);
}

} // namespace
