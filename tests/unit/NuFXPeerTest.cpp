// Round trips through nulib2, an independent implementation of the archive format: what it
// stores, our reader extracts byte for byte, and what it extracts, we extract too.

#include "Device/BlockDevice.h"
#include "Device/SDKImage.h"
#include "NuFXTestArchive.h"
#include "support/Containers.h"
#include "support/TestData.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace nufxtest;

namespace {

// A ProDOS volume as the builder lays it out: text, binary and sparse files in directories.
std::string Volume(unsigned blocks, int files) {
    // Text, random and zero content sit side by side, so one volume gives a compressor both easy
    // and hard stretches. With 2 files the notes take 9000 and 16000 bytes, the binaries 5000 and
    // 10000, and SPARSE has 40000 zero bytes.
    Tools::ProDOSBuilder b("PEER", blocks);
    for (int i = 0; i < files; ++i) {
        // Notes are seeded from 30 and binaries from 40, so the two ranges stay apart for up to
        // ten files.
        b.addFile("DOCS/NOTE" + std::to_string(i), Text(9000 + 7000 * i, 30 + i)).fileType = 0x04;
        std::string bin = RandomBytes(5000 * (i + 1), 40 + i);
        b.addFile("BIN/CODE" + std::to_string(i), std::vector<uint8_t>(bin.begin(), bin.end()));
    }
    auto& sparse = b.addFile("SPARSE", std::vector<uint8_t>(20000 * files, 0));
    // Set through the reference that addFile returned, and before build, which lays the files out.
    sparse.dataLayout.sparseZeroBlocks = true;
    std::vector<uint8_t> v = b.build();
    return std::string(v.begin(), v.end());
}

} // namespace

TEST(NuFXPeer, Nulib2DiskArchivesOfEveryCompression) {
    // A machine without the tool skips the test and does not fail it.
    if (!HaveTool("nulib2"))
        GTEST_SKIP() << "nulib2 is not installed (scripts/setup installs it)";
    struct Image {
        const char* what;
        std::string bytes;
    };
    // Blocks take turns by i % 3: 267 of zeros, 267 random and 266 of text, 409600 bytes in all,
    // so compressible and incompressible stretches meet at block boundaries.
    std::string mixed;
    for (int i = 0; i < 800; ++i)
        mixed += i % 3 == 0   ? std::string(512, '\0')
                 : i % 3 == 1 ? RandomBytes(512, static_cast<uint32_t>(i))
                              : Text(512, static_cast<uint32_t>(i));
    const std::vector<Image> images = {
        {"ProDOS volume of 1600 blocks", Volume(1600, 6)},
        {"ProDOS volume of 280 blocks", Volume(280, 2)},
        {"280 zero blocks", std::string(280 * 512, '\0')},
        {"280 random blocks", RandomBytes(280 * 512, 21)},
        {"1600 blocks of text", Text(1600 * 512, 22)},
        {"zero, random and text blocks", mixed},
        {"one block", Text(512, 23)},
        {"nine blocks, not whole chunks", RandomBytes(9 * 512, 24) + Text(512, 25)},
    };
    // Each entry is appended to "-ak", giving -ak0, -ak, -akz and -akzz, so eight images make 32
    // rounds.
    const char* compressions[] = {"0", "", "z", "zz"};
    for (const Image& image : images)
        for (const char* c : compressions) {
            SCOPED_TRACE(testing::Message() << image.what << ", nulib2 -ak" << c);
            // Declared inside the loop: in a shared directory nulib2 -a would add to the disk.sdk
            // of the round before.
            testsupport::TempDir dir;
            testsupport::writeFile(dir.file("IMAGE"), image.bytes);
            std::string archive = dir.file("disk.sdk");
            // Running inside the directory stores the bare name IMAGE, the name under which the
            // extracted file is looked up below.
            ASSERT_TRUE(Shell("cd " + dir.path() + " && nulib2 -ak" + c +
                              " disk.sdk IMAGE >/dev/null 2>&1"));
            // Extraction goes to a subdirectory because the source IMAGE still lies in the
            // directory above.
            ASSERT_TRUE(Shell("mkdir " + dir.file("out") + " && cd " + dir.file("out") +
                              " && nulib2 -x ../disk.sdk >/dev/null 2>&1"));
            std::string theirs = testsupport::readFile(dir.file("out/IMAGE"));

            // The capture ends before the ASSERT on the device, since a return in between would
            // leave stderr redirected for later tests.
            testing::internal::CaptureStderr();
            std::shared_ptr<Device::BlockDevice> device =
                Device::BlockDevice::Open(archive.c_str(), File::ReadOnly, 0);
            testing::internal::GetCapturedStderr();
            ASSERT_TRUE(device);
            std::string ours = testsupport::deviceBytes(*device);
            // A plain comparison keeps a failure short, where EXPECT_EQ would print both strings,
            // up to 819200 bytes each.
            EXPECT_TRUE(ours == image.bytes) << "differs from the image";
            EXPECT_TRUE(ours == theirs) << "differs from what nulib2 extracts";
        }
}

// An archive of many files with a disk after them, and a second disk after that, added in
// steps as nulib2 adds to an archive: the first disk is what opens, as nulib2 extracts it.
TEST(NuFXPeer, Nulib2ArchiveOfFilesThenDisks) {
    if (!HaveTool("nulib2"))
        GTEST_SKIP() << "nulib2 is not installed (scripts/setup installs it)";
    testsupport::TempDir dir;
    std::string files;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "F" + std::to_string(i);
        // Odd files are text and even ones random, from 2000 to 6900 bytes. Names gather with a
        // leading space, so the list can follow the archive name directly.
        testsupport::writeFile(dir.file(name), i % 2 ? Text(3000 + 100 * i, 60 + i)
                                                     : RandomBytes(2000 + 50 * i, 60 + i));
        files += " " + name;
    }
    const std::string first = Volume(280, 2);
    testsupport::writeFile(dir.file("FIRST"), first);
    // SECOND has 64 blocks against 280 in FIRST, so opening the wrong disk shows in the length
    // alone.
    testsupport::writeFile(dir.file("SECOND"), Text(64 * 512, 70));
    const std::string archive = dir.file("mixed.shk");
    // The order of the steps is the order of the records under test. The std::string wrappers give
    // the braced list a single element type, without which the loop would not compile.
    for (const std::string& step :
         {"nulib2 -az mixed.shk" + files, std::string("nulib2 -ak mixed.shk FIRST"),
          std::string("nulib2 -akzz mixed.shk SECOND")})
        ASSERT_TRUE(Shell("cd " + dir.path() + " && " + step + " >/dev/null 2>&1")) << step;
    ASSERT_TRUE(Shell("mkdir " + dir.file("out") + " && cd " + dir.file("out") +
                      " && nulib2 -x ../mixed.shk >/dev/null 2>&1"));
    const std::string theirs = testsupport::readFile(dir.file("out/FIRST"));

    testing::internal::CaptureStderr();
    std::shared_ptr<Device::BlockDevice> device =
        Device::BlockDevice::Open(archive.c_str(), File::ReadOnly, 0);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(device);
    const std::string ours = testsupport::deviceBytes(*device);
    EXPECT_TRUE(ours == first) << "differs from the image";
    EXPECT_TRUE(ours == theirs) << "differs from what nulib2 extracts";
}
