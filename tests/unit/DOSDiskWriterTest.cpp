// The DOS 3.3 change engine: what each change leaves on the disk (read back by the reader and
// judged by the check), what it refuses with nothing written, and where it takes sectors.
#include "DOS/Check.h"
#include "DOS/DiskWriter.h"
#include "Pellix/Exception.h"
#include "support/FaultyDevice.h"
#include "support/MemoryDevice.h"
#include "support/Patterns.h"
#include "support/Thrown.h"
#include "tools/lib/DOSBuilder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

using DOS::DiskWriter;
using DOS::EntryPlace;
using testsupport::errnoOf;
using testsupport::FaultyDevice;
using testsupport::MemoryDevice;
using Tools::DOSBuilder;

namespace {

constexpr uint8_t kBinary = 0x04;

DOSBuilder sample() {
    DOSBuilder b(35);
    b.addText("NOTES", "one\ntwo\n");
    b.addBinary("PROGRAM", 0x0803, testsupport::patternString(3000, 7));
    b.addRandomText("RECORDS", 64, {{0, "FIRST"}, {40, "LATER"}});
    return b;
}

std::shared_ptr<const DOS::Disk> reopen(const MemoryDevice& device) {
    return DOS::Disk::Open(MemoryDevice::Make(device.bytes()));
}

void expectSound(const MemoryDevice& device, bool leaksAllowed = false) {
    const DOS::CheckReport report = DOS::Check::Run(*reopen(device));
    EXPECT_TRUE(report.sound()) << (report.problems.empty() ? "" : report.problems.front());
    if (!leaksAllowed) {
        EXPECT_TRUE(report.warnings.empty()) << report.warnings.front();
    }
}

const DOS::FileEntry& named(const DOS::Disk& disk, const std::string& name) {
    for (const DOS::FileEntry& f : disk.files())
        if (f.name() == name)
            return f;
    throw std::runtime_error("no file " + name);
}

// Both sector orders a 16-sector disk comes in: the engine writes each sector where the reader
// found it.
class DiskWriterOrders : public ::testing::TestWithParam<bool> {
protected:
    std::shared_ptr<MemoryDevice> device(DOSBuilder& b) {
        return MemoryDevice::Make(GetParam() ? b.buildProDOSOrder() : b.build(), false);
    }
};

TEST_P(DiskWriterOrders, FilesGrowAcrossListsShrinkAndGoWithEveryStructureInStep) {
    DOSBuilder b = sample();
    auto dev = device(b);
    const std::vector<uint8_t> before = dev->bytes();
    DiskWriter w(dev);
    const unsigned free = w.freeSectors();
    const EntryPlace place = w.create("Big File", 0x08);
    // 130 data sectors need a second list.
    const std::vector<uint8_t> big = testsupport::pattern(130 * 256 - 10, 3);
    w.setRaw(place, big);
    {
        auto disk = reopen(*dev);
        const DOS::FileEntry& f = named(*disk, "Big File");
        EXPECT_EQ(f.listSectors().size(), 2u);
        EXPECT_EQ(f.storedSectorCount(), 132u);
        std::vector<uint8_t> raw = disk->readRaw(f);
        raw.resize(big.size());
        EXPECT_EQ(raw, big);
        EXPECT_EQ(disk->freeSectors(), free - 132);
    }
    expectSound(*dev);
    // Down to one sector: the second list and the data past the first go free.
    w.setRaw(place, {1, 2, 3});
    EXPECT_EQ(w.freeSectors(), free - 2);
    EXPECT_EQ(reopen(*dev)->readRaw(named(*reopen(*dev), "Big File")).size(), 256u);
    expectSound(*dev);
    w.rename(place, "SMALL");
    w.setTypeByte(place, 0x80 | 0x08);
    EXPECT_TRUE(named(*reopen(*dev), "SMALL").locked());
    EXPECT_EQ(errnoOf([&] { w.remove(place); }), EPERM);
    w.setTypeByte(place, 0x08);
    w.remove(place);
    EXPECT_EQ(w.freeSectors(), free);
    expectSound(*dev);
    // The untouched files' sectors are as they were.
    auto disk = reopen(*dev);
    DOS::Disk original(DOS::SectorReader(MemoryDevice::Make(before), disk->order()), disk->vtoc());
    for (const char* name : {"NOTES", "PROGRAM", "RECORDS"})
        EXPECT_EQ(disk->readRaw(named(*disk, name)), original.readRaw(named(original, name)))
            << name;
}

INSTANTIATE_TEST_SUITE_P(Orders, DiskWriterOrders, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ProDOSOrder" : "DOSOrder"; });

TEST(DiskWriter, TakesSectorsOutwardFromTheCatalogTrackAsTheVTOCLastLeftOff) {
    struct Case {
        uint8_t lastTrack, direction;
        std::vector<DOS::SectorAddress> expected;
    };
    const std::vector<Case> cases = {
        {17, 0x01, {{18, 15}, {18, 14}, {18, 13}}},
        {17, 0xFF, {{16, 15}, {16, 14}, {16, 13}}},
        // The last track up is full (tracks 1 to 2 free, 3 and above taken below): back to 16.
        {34, 0x01, {{34, 15}, {34, 14}, {16, 15}}},
    };
    for (const Case& c : cases) {
        DOSBuilder b(35);
        b.pokes.push_back({17, 0, 0x30, c.lastTrack});
        b.pokes.push_back({17, 0, 0x31, c.direction});
        // Track 34 holds two free sectors only.
        b.pokes.push_back({17, 0, 0x38 + 34 * 4, 0xC0});
        b.pokes.push_back({17, 0, 0x39 + 34 * 4, 0x00});
        auto dev = MemoryDevice::Make(b.buildProDOSOrder(), false);
        DiskWriter w(dev);
        const EntryPlace place = w.create("F", 0x00);
        w.setRaw(place, testsupport::pattern(512, 1));
        auto disk = reopen(*dev);
        const DOS::FileEntry& f = named(*disk, "F");
        std::vector<DOS::SectorAddress> got = f.listSectors();
        got.insert(got.end(), f.dataSectors().begin(), f.dataSectors().end());
        EXPECT_EQ(got, c.expected) << "last track " << int(c.lastTrack);
        // The sectors of track 34 marked used above belong to nothing.
        expectSound(*dev, true);
    }
}

TEST(DiskWriter, RefusalsWriteNothing) {
    DOSBuilder b = sample();
    auto inner = MemoryDevice::Make(b.buildProDOSOrder(), false);
    auto dev = std::make_shared<FaultyDevice>(inner, FaultyDevice::FailFrom, 0);
    DiskWriter w(dev);
    const EntryPlace notes = DiskWriter::PlaceOf(*w.find("NOTES"));
    const struct {
        const char* what;
        int error;
        std::function<void()> change;
    } cases[] = {
        {"empty name", EINVAL, [&] { w.create("", kBinary); }},
        {"31 characters", ENAMETOOLONG, [&] { w.create(std::string(31, 'A'), kBinary); }},
        {"digit first", EINVAL, [&] { w.create("1ST", kBinary); }},
        {"comma", EINVAL, [&] { w.create("A,B", kBinary); }},
        {"trailing space", EINVAL, [&] { w.create("AB ", kBinary); }},
        {"control character", EINVAL, [&] { w.create("A\x01", kBinary); }},
        {"high byte", EINVAL, [&] { w.create("A\xC1", kBinary); }},
        {"name taken", EEXIST, [&] { w.create("NOTES", kBinary); }},
        {"rename onto another", EEXIST, [&] { w.rename(notes, "PROGRAM"); }},
        {"rename to a bad name", EINVAL, [&] { w.rename(notes, "NO,TES"); }},
        // A B file's header of 0x0101 bytes over 100 bytes of data; the text made a B file.
        {"a header past the data", EINVAL,
         [&] { w.setRaw(notes, std::vector<uint8_t>(100, 1), kBinary); }},
        {"a type whose header the data lacks", EINVAL, [&] { w.setTypeByte(notes, kBinary); }},
        {"more than the disk", ENOSPC,
         [&] { w.setRaw(notes, std::vector<uint8_t>(size_t(w.freeSectors()) * 256, 1)); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errnoOf(c.change), c.error) << c.what;
    EXPECT_EQ(dev->writes(), 0u);
    // As much as fits does fit: every free sector, the lists past the first one included.
    const EntryPlace fill = w.create("FILL", kBinary);
    const unsigned free = w.freeSectors();
    unsigned data = free + 1;
    while (data + (data + 121) / 122 - 1 > free)
        --data;
    w.setRaw(fill, std::vector<uint8_t>(size_t(data) * 256, 1));
    EXPECT_EQ(w.freeSectors(), free + 1 - data - (data + 121) / 122);
    if (w.freeSectors() == 1)
        w.create("LAST", kBinary);
    EXPECT_EQ(errnoOf([&] { w.create("MORE", kBinary); }), ENOSPC);
    expectSound(*inner);
}

TEST(DiskWriter, AFullCatalogTakes105FilesAndRefusesTheNext) {
    DOSBuilder b(35);
    auto dev = MemoryDevice::Make(b.buildProDOSOrder(), false);
    DiskWriter w(dev);
    ASSERT_EQ(w.freeEntries(), 105u);
    for (unsigned i = 0; i < 105; ++i)
        w.create("F" + std::to_string(i), kBinary);
    EXPECT_EQ(errnoOf([&] { w.create("ONE MORE", kBinary); }), ENOSPC);
    // A removed entry is taken again.
    w.remove(DiskWriter::PlaceOf(*w.find("F50")));
    const EntryPlace again = w.create("ONE MORE", kBinary);
    EXPECT_EQ(w.file(again).name(), "ONE MORE");
    EXPECT_EQ(reopen(*dev)->files().size(), 105u);
    expectSound(*dev);
}

TEST(DiskWriter, HolesStayHolesAndUnchangedSectorsAreNotWritten) {
    DOSBuilder b = sample();
    auto inner = MemoryDevice::Make(b.buildProDOSOrder(), false);
    auto dev = std::make_shared<FaultyDevice>(inner, FaultyDevice::FailFrom, 0);
    DiskWriter w(dev);
    const DOS::FileEntry& records = *w.find("RECORDS");
    const size_t holes = std::count(records.dataSectors().begin(), records.dataSectors().end(),
                                    DOS::SectorAddress{});
    ASSERT_GT(holes, 0u);
    std::vector<uint8_t> raw = w.disk()->readRaw(records);
    const EntryPlace place = DiskWriter::PlaceOf(records);
    w.setRaw(place, raw);
    EXPECT_EQ(dev->writes(), 0u);
    // One byte in the first record: one sector written, the holes kept.
    raw[1] ^= 1;
    w.setRaw(place, raw);
    EXPECT_EQ(dev->writes(), 1u);
    const DOS::FileEntry& after = w.file(place);
    EXPECT_EQ(size_t(std::count(after.dataSectors().begin(), after.dataSectors().end(),
                                DOS::SectorAddress{})),
              holes);
    expectSound(*inner);
}

TEST(DiskWriter, AnUnsoundOrReadOnlyDiskIsRefused) {
    {
        DOSBuilder b = sample();
        // PROGRAM's first data sector named as NOTES' too: one sector, two files.
        b.build();
        const Tools::DOSSector shared = b.placement(1).data[0];
        b.file(0).pairs[0] = shared;
        auto dev = MemoryDevice::Make(b.buildProDOSOrder(), false);
        EXPECT_EQ(errnoOf([&] { DiskWriter w(dev); }), EROFS);
    }
    {
        DOSBuilder b = sample();
        auto dev = MemoryDevice::Make(b.buildProDOSOrder(), true);
        EXPECT_EQ(errnoOf([&] { DiskWriter w(dev); }), EROFS);
    }
}

} // namespace
