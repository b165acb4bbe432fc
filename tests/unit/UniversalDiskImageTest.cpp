/*
 * Builds 2IMG files byte by byte in a temporary directory and checks which of them are accepted,
 * where their blocks are read from and when they open read-only. One helper turns a header
 * description into file bytes. The header can disagree with the real file size, which is how the
 * refused cases are made. Most tests then write the file, open it through BlockDevice with type 0
 * so that the contents decide the class, and compare blocks with the known fill. The creation
 * tests go the other way: they let the class write a file, then check the raw bytes or the
 * reported sizes.
 */
#include "Device/UniversalDiskImage.h"
#include "Cache/BlockCache.h"
#include "Device/BlockDevice.h"
#include "Endian/Endian.h"
#include "File/MappedFile.h"
#include "Pellix/Exception.h"
#include "support/TestData.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

using Device::BlockDevice;
using Device::UniversalDiskImage;
using testsupport::TempDir;
using testsupport::thrownMessage;

namespace {

// Fields a test can vary. A designated initializer that leaves a member out keeps the default
// here, and the defaults together describe a valid four-block image, so a case names just what it
// changes.
struct Header {
    const char* magic = "2IMG";
    unsigned format = 1;
    unsigned flags = 0;
    unsigned blocks = 4;
    unsigned dataOffset = 64;
    long long dataLength = -1; // -1: blocks x 512
};

// A 2IMG file of `fileLength` bytes (default: exactly header plus data); every data byte of
// block n is n + 1, so a read shows which bytes it came from.
std::string twoImg(const Header& h, long long fileLength = -1) {
    // Computed in 32 bits, as the header field is, so 0x800000 blocks would wrap to 0 here.
    unsigned dataLength = h.dataLength < 0 ? h.blocks * 512u : static_cast<unsigned>(h.dataLength);
    // The default size follows the block count, not dataLength. A case with blocks = 0 and an
    // explicit dataLength therefore has to pass its own fileLength or append the data itself.
    size_t size = fileLength < 0 ? size_t{h.dataOffset} + size_t{h.blocks} * 512
                                 : static_cast<size_t>(fileLength);
    // At least 64 bytes are allocated so that the header writes below stay in bounds even for the
    // 63-byte case; the resize after them cuts the string back to the requested size.
    std::string bytes(std::max<size_t>(size, 64), '\0');
    std::memcpy(&bytes[0], h.magic, 4);
    std::memcpy(&bytes[4], "TEST", 4);
    LittleEndian::Write16(&bytes[8], 64);
    LittleEndian::Write16(&bytes[10], 1);
    LittleEndian::Write32(&bytes[12], h.format);
    LittleEndian::Write32(&bytes[16], h.flags);
    LittleEndian::Write32(&bytes[20], h.blocks);
    LittleEndian::Write32(&bytes[24], h.dataOffset);
    LittleEndian::Write32(&bytes[28], dataLength);
    bytes.resize(size);
    // Starting no lower than 64 keeps the fill off the header. With an offset of 0xFFFFFF00 and a
    // 4096-byte file the loop does not run at all.
    for (size_t at = std::max<size_t>(64, h.dataOffset); at < size; ++at) {
        size_t b = (at - h.dataOffset) / 512;
        // Bytes beyond the last counted block stay zero, so a read that strays into a trailing
        // comment does not look like block data.
        if (b < h.blocks)
            bytes[at] = static_cast<char>(b + 1);
    }
    return bytes;
}

} // namespace

TEST(UniversalDiskImage, ValidationRulesAtTheirBoundaries) {
    // 2112 bytes, the exact size of a file made from the default header.
    const long long kFit = 64 + 4 * 512;
    const struct {
        const char* what;
        Header header;
        long long fileLength;
        bool valid;
    } cases[] = {
        {"data ends exactly at the end of the file", {}, kFit, true},
        {"trailing comment after the data", {}, kFit + 100, true},
        {"data one byte past the end", {}, kFit - 1, false},
        {"63-byte file", {.blocks = 0}, 63, false},
        {"64-byte header of no blocks", {.blocks = 0}, 64, true},
        {"lower-case magic", {.magic = "2img"}, kFit, false},
        // DOS order ignores the block count and needs at least one whole track of data.
        {"image format 0, one track", {.format = 0, .blocks = 8}, 64 + 4096, true},
        {"image format 0, block count 0",
         {.format = 0, .blocks = 0, .dataLength = 4096},
         64 + 4096,
         true},
        {"image format 0, less than a track", {.format = 0}, kFit, false},
        {"image format 0, data past the end", {.format = 0, .blocks = 8}, 64 + 4095, false},
        // Nibbles: exactly the tracks of a .nib or .nb2 file.
        {"image format 2, data not nibble tracks", {.format = 2}, kFit, false},
        {"image format 2, 35 tracks of 6656",
         {.format = 2, .blocks = 0, .dataLength = 35 * 6656},
         64 + 35 * 6656,
         true},
        {"image format 2, 35 tracks of 6384",
         {.format = 2, .blocks = 0, .dataLength = 35 * 6384},
         64 + 35 * 6384,
         true},
        {"image format 2, one nibble short",
         {.format = 2, .blocks = 0, .dataLength = 35 * 6656 - 1},
         64 + 35 * 6656,
         false},
        {"image format 2, data past the end",
         {.format = 2, .blocks = 0, .dataLength = 35 * 6656},
         64 + 35 * 6656 - 1,
         false},
        {"data length one block short", {.dataLength = 3 * 512}, kFit, false},
        {"data length one byte long", {.dataLength = 4 * 512 + 1}, kFit, false},
        {"data offset 128", {.dataOffset = 128}, 128 + 4 * 512, true},
        {"data offset 128, file too short", {.dataOffset = 128}, 128 + 4 * 512 - 1, false},
        {"locked and volume number flags", {.flags = 0x800001FE}, kFit, true},
        // A block count whose byte length wraps to 0 in 32 bits, with a data length of 0.
        {"block count x 512 wraps", {.blocks = 0x800000, .dataLength = 0}, 64, false},
        // An offset that wraps the end of the data back below the file length.
        {"data offset + length wraps", {.blocks = 1, .dataOffset = 0xFFFFFF00}, 4096, false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("image.2mg");
        testsupport::writeFile(path, twoImg(c.header, c.fileLength));
        MappedFile file(path.c_str(), File::ReadOnly);
        // Both forms of Validate must agree: this one reports through its result, the next by
        // throwing.
        EXPECT_EQ(UniversalDiskImage::Validate(&file, std::nothrow), c.valid);
        EXPECT_EQ(thrownMessage([&] { UniversalDiskImage::Validate(&file); }),
                  c.valid ? "(nothing thrown)"
                          : "UniversalDiskImage::Validate: Invalid file format.");
        // Probing by content has to give the same verdict as validation, or a file could be
        // recognised and then refused.
        EXPECT_EQ(BlockDevice::ImageType(&file, 0) == Device::kImageType2IMG, c.valid);
        if (!c.valid) {
            EXPECT_EQ(thrownMessage([&] { UniversalDiskImage::Open(&file); }),
                      "UniversalDiskImage::Validate: Invalid file format.");
            EXPECT_TRUE(file.isValid()) << "a refused file must keep its mapping";
        }
    }
    // With no mapping or no file object there is no header to look at, and the answer must be
    // false rather than a crash.
    MappedFile unmapped;
    EXPECT_FALSE(UniversalDiskImage::Validate(&unmapped, std::nothrow));
    EXPECT_FALSE(UniversalDiskImage::Validate(nullptr, std::nothrow));
}

TEST(UniversalDiskImage, BlocksComeFromTheDataOffset) {
    TempDir dir;
    // 100 is a multiple of neither 64 nor 512, so the offset has to be used as it is, without
    // rounding.
    for (unsigned offset : {64u, 128u, 100u, 4096u}) {
        SCOPED_TRACE(offset);
        std::string path = dir.file("offset.2mg");
        testsupport::writeFile(path,
                               twoImg({.blocks = 3, .dataOffset = offset}, offset + 3 * 512 + 40));
        auto device = BlockDevice::Open(path.c_str(), File::ReadOnly, 0);
        ASSERT_NE(dynamic_cast<UniversalDiskImage*>(device.get()), nullptr);
        EXPECT_EQ(device->blocks(), 3u);
        unsigned char block[512];
        for (unsigned b = 0; b < 3; ++b) {
            device->read(b, block);
            // Checking both ends catches a base that is off by a single byte: one byte too far and
            // block 0 would end in 2 instead of 1.
            EXPECT_EQ(block[0], b + 1);
            EXPECT_EQ(block[511], b + 1);
        }
        // Block 3 is the first one past the end; the 40 trailing bytes must not count as part of a
        // block.
        EXPECT_EQ(thrownMessage([&] { device->read(3, block); }),
                  "DiskImage::read: Invalid block.");
    }
}

// Format 0 holds the sectors of a DOS-order image: the same blocks as that image, whatever the
// header's block count says, and only whole tracks of them.
TEST(UniversalDiskImage, DOSOrderDataReadsAsTheDOSOrderImage) {
    TempDir dir;
    // Two whole tracks and 1000 bytes of a third, 9192 in all.
    std::string sectors(2 * 4096 + 1000, '\0');
    // i * 7 alone repeats every 256 bytes. Adding i / 256 makes each sector differ, so sectors
    // served in the wrong order show up: sector 0 starts with 0, sector 1 with 1.
    for (size_t i = 0; i < sectors.size(); ++i)
        sectors[i] = static_cast<char>(i * 7 + i / 256);
    const std::string plain = dir.file("plain.do");
    testsupport::writeFile(plain, sectors.substr(0, 2 * 4096));
    // A file length of 64 yields the bare header, and the real sectors are appended after it.
    std::string boxed = twoImg({.format = 0, .blocks = 0, .dataLength = 2 * 4096 + 1000}, 64);
    boxed += sectors;
    const std::string path = dir.file("dos.2mg");
    testsupport::writeFile(path, boxed);

    auto expected = BlockDevice::Open(plain.c_str(), File::ReadOnly, Device::kImageTypeDOSOrder);
    auto device = BlockDevice::Open(path.c_str(), File::ReadOnly, 0);
    ASSERT_NE(dynamic_cast<UniversalDiskImage*>(device.get()), nullptr);
    // 9192 / 4096 gives 2 whole tracks of 8 blocks; the header's count of 0 and the leftover 1000
    // bytes have no effect.
    ASSERT_EQ(device->blocks(), 16u);
    unsigned char got[512], want[512];
    for (unsigned b = 0; b < 16; ++b) {
        device->read(b, got);
        expected->read(b, want);
        EXPECT_EQ(std::memcmp(got, want, 512), 0) << "block " << b;
    }
}

// The top bit of the flags is what locks the image: 0x1FF sets all nine low bits and stays
// writable. A read-only open gives a read-only device whether or not the bit is set.
TEST(UniversalDiskImage, LockedFlagMakesTheDeviceReadOnly) {
    const struct {
        unsigned flags;
        File::FileFlags mode;
        bool readOnly;
    } cases[] = {
        {0x00000000, File::ReadWrite, false}, {0x00000100, File::ReadWrite, false},
        {0x000001FF, File::ReadWrite, false}, {0x80000000, File::ReadWrite, true},
        {0x800001C8, File::ReadWrite, true},  {0x00000000, File::ReadOnly, true},
        {0x80000000, File::ReadOnly, true},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags << " mode " << c.mode);
        std::string path = dir.file("locked.2mg");
        testsupport::writeFile(path, twoImg({.flags = c.flags}));
        auto device = BlockDevice::Open(path.c_str(), c.mode, Device::kImageType2IMG);
        EXPECT_EQ(device->readOnly(), c.readOnly);
    }
}

TEST(UniversalDiskImage, CreateWritesTheHeaderByteForByte) {
    TempDir dir;
    std::string path = dir.file("new.2mg");
    auto created = UniversalDiskImage::Create(path.c_str(), 280);
    EXPECT_EQ(created->blocks(), 280u);
    EXPECT_FALSE(created->readOnly());
    const unsigned char block[512] = {1, 2, 3};
    // The last block is written so that the end of the data area is exercised too.
    created->write(279, block);
    // Lets go of the device before the file is read back and reopened.
    created.reset();

    std::string bytes = testsupport::readFile(path);
    ASSERT_EQ(bytes.size(), 143424u);
    // Numbers are little-endian: 24, 1 is 24 + 256 = 280 blocks, and 0, 0x30, 2, 0 is 0x23000 =
    // 143360 data bytes. The elements not listed are zero, which covers the rest of the header.
    const unsigned char expected[64] = {
        '2', 'I', 'M', 'G', 'Z', 'N', 'B', 'R', 64, 0, 1, 0, 1, 0,    0, 0,
        0,   0,   0,   0,   24,  1,   0,   0,   64, 0, 0, 0, 0, 0x30, 2, 0,
    };
    EXPECT_EQ(std::memcmp(bytes.data(), expected, 64), 0);
    EXPECT_EQ(bytes.substr(64, 279 * 512), std::string(279 * 512, '\0'));
    // Block 279 starts at 64 + 279 x 512 = 142912.
    EXPECT_EQ(bytes.substr(64 + 279 * 512, 3), std::string("\1\2\3"));

    auto reopened = BlockDevice::Open(path.c_str(), File::ReadOnly, 0);
    ASSERT_NE(dynamic_cast<UniversalDiskImage*>(reopened.get()), nullptr);
    EXPECT_EQ(reopened->blocks(), 280u);

    // Through the factory, by extension.
    std::string viaFactory = dir.file("Factory.2MG");
    // Type 0 leaves the choice to the name, and the upper-case extension must match as well.
    auto device = BlockDevice::Create(viaFactory.c_str(), nullptr, 16, 0);
    ASSERT_NE(dynamic_cast<UniversalDiskImage*>(device.get()), nullptr);
    EXPECT_EQ(testsupport::readFile(viaFactory).size(), 64u + 16 * 512);
}

TEST(UniversalDiskImage, CreateRefusesDataLengthsBeyond32Bits) {
    TempDir dir;
    std::string path = dir.file("huge.2mg");
    // 0x800000 x 512 is exactly 2^32, one more than the header's 32-bit length can hold.
    EXPECT_EQ(thrownMessage([&] { UniversalDiskImage::Create(path.c_str(), 0x800000); }),
              "UniversalDiskImage::Create: Too many blocks for a 2IMG image.");
    struct stat st;
    // The count has to be refused before the file is created, so stat must fail here.
    EXPECT_NE(::stat(path.c_str(), &st), 0) << "a refused image must not leave a file";

    // The largest count that fits: a sparse file of just under 4 GiB.
    auto largest = UniversalDiskImage::Create(path.c_str(), 0x7FFFFF);
    EXPECT_EQ(largest->blocks(), 0x7FFFFFu);
    auto* image = static_cast<UniversalDiskImage*>(largest.get());
    // 0x7FFFFF x 512 = 4294966784, one block short of 2^32.
    EXPECT_EQ(image->dataLength(), 0xFFFFFE00u);
}

TEST(UniversalDiskImage, MappedCacheAddressesTheDataArea) {
    TempDir dir;
    std::string path = dir.file("cache.2mg");
    // The data starts at 200, so block addresses in the mapping are not multiples of 512.
    testsupport::writeFile(path, twoImg({.blocks = 3, .dataOffset = 200}));
    auto device = BlockDevice::Open(path.c_str(), File::ReadWrite, 0);
    auto cache = device->createBlockCache();
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->blocks(), 3u);
    const unsigned char* block = static_cast<const unsigned char*>(cache->acquire(1));
    EXPECT_EQ(block[0], 2);
    EXPECT_EQ(block[511], 2);
    cache->release(1, false);
    unsigned char changed[512];
    std::memset(changed, 0xAB, sizeof changed);
    cache->write(2, changed);
    // The cache came from the device, so it goes first; both are gone before the file is read
    // back.
    cache.reset();
    device.reset();
    std::string bytes = testsupport::readFile(path);
    EXPECT_EQ(bytes.substr(200 + 2 * 512, 512), std::string(512, '\xAB'));
    // Block 1, at 200 + 512 = 712, was acquired but not changed, and the write to its neighbour
    // must not spill into it.
    EXPECT_EQ(bytes.substr(200 + 512, 512), std::string(512, '\2'));
}
