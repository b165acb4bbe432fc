/*
 * Checks Davex images from both ends: files built by hand are validated and opened, and files made
 * by the library are compared with the expected header byte for byte. The layout the tests pin
 * down is one 512-byte header block followed by the data blocks, so block n of the device lies at
 * file offset (n + 1) * 512. Images are written to a temporary directory, then reached either
 * through a MappedFile or by path through BlockDevice, whose choice of image type is tested as
 * well.
 */
#include "Device/DavexDiskImage.h"
#include "Cache/BlockCache.h"
#include "Device/BlockDevice.h"
#include "Endian/Endian.h"
#include "File/MappedFile.h"
#include "Pellix/Exception.h"
#include "support/TestData.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

using Device::BlockDevice;
using Device::DavexDiskImage;
using testsupport::TempDir;
using testsupport::thrownMessage;

namespace {

// Fifteen characters and the literal's own terminating NUL make 16 bytes. Copies of this array
// take all 16, because validation checks the terminator in byte 15 too.
const char kIdentity[] = "\x60VSTORE [Davex]";

// A Davex file of `blocks` data blocks, with the header fields set as the caller changes them
// afterwards; every byte of data block n is n + 1.
std::string davex(unsigned blocks) {
    // The extra block is the header: 4 data blocks give 5 * 512 = 2560 bytes.
    std::string bytes((blocks + 1) * 512, '\0');
    std::memcpy(&bytes[0], kIdentity, 16);
    bytes[18] = 0x10;
    bytes[32] = 1;
    // The block count is a 32-bit little-endian number at the odd offset 33, so it is written
    // bytewise rather than through an integer pointer.
    LittleEndian::Write32(&bytes[33], blocks);
    bytes[64] = 1;
    for (unsigned b = 0; b < blocks; ++b)
        std::memset(&bytes[512 + b * 512], static_cast<int>(b + 1), 512);
    return bytes;
}

} // namespace

TEST(DavexDiskImage, ValidationRulesAtTheirBoundaries) {
    const struct {
        const char* what;
        std::function<void(std::string&)> change;
        bool valid;
    } cases[] = {
        {"untouched", [](std::string&) {}, true},
        {"header of no blocks",
         [](std::string& b) { b.resize(512), LittleEndian::Write32(&b[33], 0); }, true},
        {"511-byte file", [](std::string& b) { b.resize(511); }, false},
        {"trailing bytes", [](std::string& b) { b += "x"; }, false},
        {"block count one more than the data (truncated image)",
         [](std::string& b) { LittleEndian::Write32(&b[33], 5); }, false},
        {"block count one less", [](std::string& b) { LittleEndian::Write32(&b[33], 3); }, false},
        {"identity text byte changed", [](std::string& b) { b[8] = 'd'; }, false},
        {"identity terminator not 0", [](std::string& b) { b[15] = ' '; }, false},
        {"byte 16 not 0", [](std::string& b) { b[16] = 1; }, false},
        {"byte 64 not 1", [](std::string& b) { b[64] = 2; }, false},
        {"byte 18 and byte 32 are not checked", [](std::string& b) { b[18] = 0, b[32] = 7; }, true},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh valid image of 4 blocks and changes only what it names, so
        // a refusal can be put down to that one change.
        std::string bytes = davex(4);
        c.change(bytes);
        std::string path = dir.file("image.dvx");
        testsupport::writeFile(path, bytes);
        MappedFile file(path.c_str(), File::ReadOnly);
        // The two forms of Validate must agree: with std::nothrow the verdict is returned, without
        // it a bad file throws.
        EXPECT_EQ(DavexDiskImage::Validate(&file, std::nothrow), c.valid);
        EXPECT_EQ(thrownMessage([&] { DavexDiskImage::Validate(&file); }),
                  c.valid ? "(nothing thrown)" : "DavexDiskImage::Validate: Invalid file format.");
        if (c.valid) {
            auto device = DavexDiskImage::Open(&file);
            // The header block is not counted: 2560 bytes give 5 - 1 = 4 blocks, and the file that
            // is all header gives 0.
            EXPECT_EQ(device->blocks(), bytes.size() / 512 - 1);
        }
    }
}

TEST(DavexDiskImage, ChosenByNameNeverByProbing) {
    TempDir dir;
    std::string path = dir.file("disk.dvx");
    testsupport::writeFile(path, davex(4));
    {
        MappedFile file(path.c_str(), File::ReadOnly);
        // Asked about the contents alone, ImageType takes even a valid Davex file for plain
        // ProDOS-order blocks. Only the overload given the path, used below, can go by the .dvx
        // ending.
        EXPECT_EQ(BlockDevice::ImageType(&file, 0), Device::kImageTypeProDOSOrder);
    }
    auto device =
        BlockDevice::Open(path.c_str(), File::ReadOnly, BlockDevice::ImageType(path.c_str(), 0));
    ASSERT_NE(dynamic_cast<DavexDiskImage*>(device.get()), nullptr);
    EXPECT_EQ(device->blocks(), 4u);
    unsigned char block[512];
    for (unsigned b = 0; b < 4; ++b) {
        device->read(b, block);
        EXPECT_EQ(block[0], b + 1);
        EXPECT_EQ(block[511], b + 1);
    }
    EXPECT_EQ(thrownMessage([&] { device->read(4, block); }), "DiskImage::read: Invalid block.");

    auto cache = device->createBlockCache();
    ASSERT_NE(cache, nullptr);
    // Block 3 is filled with 3 + 1 = 4, so a cache that forgot to skip the header would show 3
    // here. The block was only read, hence the release as not dirty.
    EXPECT_EQ(static_cast<const unsigned char*>(cache->acquire(3))[0], 4);
    cache->release(3, false);
}

TEST(DavexDiskImage, CreateWritesTheHeaderByteForByte) {
    const std::string twenty = "ABCDEFGHIJKLMNOPQRST";
    const struct {
        const char* name;
        std::string storedName;
    } cases[] = {
        {"", "Untitled"},
        {nullptr, "Untitled"},
        {twenty.c_str(), twenty.substr(0, 15)},
        {"Fifteen.Chars.X", "Fifteen.Chars.X"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.storedName);
        std::string path = dir.file("new.dvx");
        auto device = DavexDiskImage::Create(path.c_str(), 280, c.name);
        EXPECT_EQ(device->blocks(), 280u);
        // Closes the image first, so that the file read back below is the finished one.
        device.reset();

        std::string bytes = testsupport::readFile(path);
        // 280 data blocks and the header: 281 * 512 = 143872.
        ASSERT_EQ(bytes.size(), 143872u);
        std::string expected(512, '\0');
        expected.replace(0, 16, kIdentity, 16);
        expected[18] = 0x10;
        expected[32] = 1;
        expected[33] = 0x18; // 280, little-endian
        expected[34] = 0x01;
        // The name is stored with its length in byte 41 and its text from byte 42. At most 15
        // characters are kept, so the 20-letter name is stored as its first 15 with a length of
        // 15.
        expected[41] = static_cast<char>(c.storedName.size());
        expected.replace(42, c.storedName.size(), c.storedName);
        expected[64] = 1;
        EXPECT_EQ(bytes.substr(0, 512), expected);
        EXPECT_EQ(bytes.find_first_not_of('\0', 512), std::string::npos);

        MappedFile file(path.c_str(), File::ReadOnly);
        EXPECT_TRUE(DavexDiskImage::Validate(&file, std::nothrow));
    }

    // Through the factory, the volume name defaults to the file name.
    std::string path = dir.file("Utilities.davex");
    auto device = BlockDevice::Create(path.c_str(), nullptr, 16, 0);
    ASSERT_NE(dynamic_cast<DavexDiskImage*>(device.get()), nullptr);
    EXPECT_EQ(testsupport::readFile(path).substr(41, 10), "\x09Utilities");

    // One more than the largest count the 32-bit header field can hold, so Create has to refuse it
    // rather than store a count of 0.
    EXPECT_EQ(thrownMessage([&] { DavexDiskImage::Create(path.c_str(), 0x100000000UL, "x"); }),
              "DavexDiskImage::Create: Too many blocks for a Davex image.");
}
