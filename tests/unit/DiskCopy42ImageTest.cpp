#include "Device/DiskCopy42Image.h"
#include "Cache/BlockCache.h"
#include "Device/BlockDevice.h"
#include "Endian/Endian.h"
#include "File/MappedFile.h"
#include "Pellix/Exception.h"
#include "support/TestData.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

using Device::BlockDevice;
using Device::DiskCopy42Image;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testsupport::TempDir;
using testsupport::thrownMessage;

namespace {

// The full text of one warning, newline included, so that repeated warnings can be compared as
// plain concatenation.
const char kWarning[] = "DiskCopy42Image::Validate: Warning: checksum invalid.\n";

// What a test may vary in a built image. The defaults describe a valid file of 4 blocks, so a case
// names only the field it is about.
struct Header {
    unsigned nameLength = 4;
    unsigned dataSize = 4 * 512;
    // Stored at offset 82. 0x0100 is the value that validation accepts; the cases below change
    // either byte of it and expect a refusal.
    unsigned privateWord = 0x0100;
    bool goodChecksum = true;
};

// A DiskCopy 4.2 file of `fileLength` bytes (default: header plus data); data byte i is
// i * 7 + i / 512, so blocks differ from each other and the checksum is not trivial.
std::string dc42(const Header& h, long long fileLength = -1) {
    // A negative length means a file that fits exactly: 84 + 2048 = 2132 bytes with the defaults.
    size_t size = fileLength < 0 ? 84 + size_t{h.dataSize} : static_cast<size_t>(fileLength);
    // The buffer holds at least the whole header even for an 83-byte file, so the field writes
    // below stay inside it. The final resize cuts it to the length asked for.
    std::string bytes(std::max<size_t>(size, 84), '\0');
    bytes[0] = static_cast<char>(h.nameLength);
    std::memcpy(&bytes[1], "Test", 4);
    BigEndian::Write32(&bytes[64], h.dataSize);
    BigEndian::Write16(&bytes[82], static_cast<unsigned short>(h.privateWord));
    // The pattern runs to the end of the file, so tag bytes after the data are not zero either,
    // and a sum that wrongly took them in would differ.
    for (size_t i = 84; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i - 84) * 7 + (i - 84) / 512);
    // The sum is made only if the data the header claims is really there. A header claiming
    // 0xFFFFFE00 bytes in a 4096-byte file would otherwise make Checksum read far past the string;
    // such files keep 0 in the field.
    if (84 + size_t{h.dataSize} <= bytes.size()) {
        uint32_t sum = DiskCopy42Image::Checksum(&bytes[84], h.dataSize);
        // Flipping the lowest bit gives a value that is wrong whatever the right sum is.
        BigEndian::Write32(&bytes[72], h.goodChecksum ? sum : sum ^ 1);
    }
    bytes.resize(size);
    return bytes;
}

uint32_t storedChecksum(const std::string& bytes) {
    return BigEndian::Read32(&bytes[72]);
}

// Takes the length from the header and not from the file, so tag bytes behind the data stay out of
// the sum.
uint32_t dataChecksum(const std::string& bytes) {
    return DiskCopy42Image::Checksum(&bytes[84], BigEndian::Read32(&bytes[64]));
}

} // namespace

// The values follow from adding each big-endian 16-bit word to a 32-bit sum and rotating the sum
// right by one bit after each. For 01 02 03 04: 0x0102 rotates to 0x81, adding 0x0304 gives 0x385,
// and its low 1 bit moves to the top, giving 0x800001C2.
TEST(DiskCopy42Image, ChecksumWorkedValues) {
    const struct {
        std::string bytes;
        uint32_t sum;
    } cases[] = {
        {std::string("\x00\x01", 2), 0x80000000},
        {std::string("\x01\x02\x03\x04", 4), 0x800001C2},
        {std::string(1024, '\0'), 0},
        {std::string(""), 0},
        {std::string("\x01\x02\x03", 3), 0},              // odd lengths are not summed
        {std::string("\xFF\xFF\xFF\xFF", 4), 0x4000BFFF}, // carries wrap modulo 2^32
    };
    for (const auto& c : cases)
        EXPECT_EQ(DiskCopy42Image::Checksum(c.bytes.data(), c.bytes.size()), c.sum)
            << c.bytes.size() << " bytes";
}

// Cases sit on both sides of each limit and aim to break one rule at a time. The data size of
// 2050, for example, comes with a file of 84 + 2560 bytes, so the file is long enough and only the
// multiple of 512 is violated.
TEST(DiskCopy42Image, ValidationRulesAtTheirBoundaries) {
    const struct {
        const char* what;
        Header header;
        long long fileLength;
        bool valid;
    } cases[] = {
        {"header and data", {}, -1, true},
        {"83-byte file", {.dataSize = 0}, 83, false},
        {"84-byte image of no blocks", {.dataSize = 0}, 84, true},
        {"name length 63", {.nameLength = 63}, -1, true},
        {"name length 64", {.nameLength = 64}, -1, false},
        {"private word 0x0101", {.privateWord = 0x0101}, -1, false},
        {"private word 0x0001", {.privateWord = 0x0001}, -1, false},
        {"data size not a multiple of 512", {.dataSize = 4 * 512 + 2}, 84 + 5 * 512, false},
        {"800K data, file one byte short", {.dataSize = 819200}, 819283, false},
        {"800K data, exact file", {.dataSize = 819200}, 819284, true},
        {"800K data and tag bytes", {.dataSize = 819200}, 819284 + 19200, true},
        {"bad checksum still opens", {.goodChecksum = false}, -1, true},
        {"data size near 4 GiB", {.dataSize = 0xFFFFFE00}, 4096, false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("image.dc");
        testsupport::writeFile(path, dc42(c.header, c.fileLength));
        MappedFile file(path.c_str(), File::ReadOnly);
        // The case with a bad checksum is valid but warns; capturing keeps that out of the test
        // output. The number of warnings is tested separately below.
        CaptureStderr();
        EXPECT_EQ(DiskCopy42Image::Validate(&file, std::nothrow), c.valid);
        EXPECT_EQ(thrownMessage([&] { DiskCopy42Image::Validate(&file); }),
                  c.valid ? "(nothing thrown)" : "DiskCopy42Image::Validate: Invalid file format.");
        // This format is recognized by its contents, so the probe must accept the same files as
        // Validate does.
        EXPECT_EQ(BlockDevice::ImageType(&file, 0) == Device::kImageTypeDC42, c.valid);
        if (c.valid) {
            auto device = DiskCopy42Image::Open(&file);
            // The count comes from the header's data size: 819200 / 512 = 1600 blocks, with or
            // without 19200 tag bytes after them.
            EXPECT_EQ(device->blocks(), c.header.dataSize / 512);
        }
        // Ends the capture before the next case begins one, as googletest allows a single stderr
        // capture at a time.
        GetCapturedStderr();
    }
}

TEST(DiskCopy42Image, BadChecksumWarnsOncePerValidation) {
    TempDir dir;
    const struct {
        bool goodChecksum;
        unsigned type;
        int warnings;
    } cases[] = {
        {true, 0, 0},
        {true, Device::kImageTypeDC42, 0},
        {false, Device::kImageTypeDC42, 1},
        // The header decides without the probe that sums the data.
        {false, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.goodChecksum << " " << c.type);
        std::string path = dir.file("warn.dc42");
        testsupport::writeFile(path, dc42({.goodChecksum = c.goodChecksum}));
        CaptureStderr();
        auto device = BlockDevice::Open(path.c_str(), File::ReadOnly, c.type);
        std::string err = GetCapturedStderr();
        ASSERT_NE(dynamic_cast<DiskCopy42Image*>(device.get()), nullptr);
        std::string expected;
        for (int i = 0; i < c.warnings; ++i)
            expected += kWarning;
        EXPECT_EQ(err, expected);
    }
}

// Each case opens an image whose stored checksum is wrong, uses it in one way and closes it. The
// file must then either carry the right checksum or be the same byte for byte.
TEST(DiskCopy42Image, ChecksumIsRewrittenOnlyAfterAChange) {
    // The remaining 509 bytes are zero.
    const unsigned char pattern[512] = {0x12, 0x34, 0x56};
    const struct {
        const char* what;
        File::FileFlags mode;
        std::function<void(BlockDevice&)> use;
        bool rewritten;
    } cases[] = {
        {"reads only", File::ReadWrite,
         [](BlockDevice& d) {
             // A read must not count as a change, so the wrong checksum stays.
             unsigned char b[512];
             d.read(1, b);
         },
         false},
        {"a write", File::ReadWrite, [&](BlockDevice& d) { d.write(2, pattern); }, true},
        {"a refused write", File::ReadWrite,
         [&](BlockDevice& d) { EXPECT_THROW(d.write(4, pattern), Pellix::Exception); }, false},
        {"a cache on a writable image, unused", File::ReadWrite,
         [](BlockDevice& d) { d.createBlockCache(); }, false},
        {"a write through the cache", File::ReadWrite,
         [&](BlockDevice& d) { d.createBlockCache()->write(3, pattern); }, true},
        {"a block of the cache zeroed", File::ReadWrite,
         [](BlockDevice& d) { d.createBlockCache()->zeroBlock(3); }, true},
        {"a store through the cache's pointer, released dirty", File::ReadWrite,
         [](BlockDevice& d) {
             // A store through the acquired pointer passes through no method of the image. The
             // flag given to release is what reports the change, so without it the checksum would
             // go stale.
             auto cache = d.createBlockCache();
             // The exclusive or changes the byte whatever it held, so the data really differs from
             // what was summed before.
             static_cast<unsigned char*>(cache->acquire(1))[5] ^= 0xFF;
             cache->release(1, true);
         },
         true},
        {"a store through the cache's pointer, committed at once", File::ReadWrite,
         [](BlockDevice& d) {
             auto cache = d.createBlockCache();
             static_cast<unsigned char*>(cache->acquire(1))[5] ^= 0xFF;
             // This flag in place of true must also count as a change, not merely as a request to
             // write.
             cache->release(1, Device::BlockCache::kBlockCommitNow);
         },
         true},
        {"a block of the cache looked at only", File::ReadWrite,
         [](BlockDevice& d) {
             auto cache = d.createBlockCache();
             cache->acquire(1);
             // Acquiring a block hands out a writable pointer, but a release that is not dirty
             // must leave the file untouched.
             cache->release(1, false);
         },
         false},
        {"a cache on a read-only image", File::ReadOnly,
         [](BlockDevice& d) { d.createBlockCache(); }, false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("change.dc");
        // A wrong stored checksum shows whether the destructor recomputed it.
        const std::string before = dc42({.goodChecksum = false});
        testsupport::writeFile(path, before);
        CaptureStderr();
        {
            // The inner scope closes the image before the file is read back, since the checksum
            // may be rewritten as late as the destructor.
            auto device = BlockDevice::Open(path.c_str(), c.mode, Device::kImageTypeDC42);
            c.use(*device);
        }
        GetCapturedStderr();
        std::string after = testsupport::readFile(path);
        if (c.rewritten) {
            EXPECT_EQ(storedChecksum(after), dataChecksum(after));
            // Only bytes 72 to 75 of the header may change; the parts before and after them are
            // compared with the original.
            EXPECT_EQ(after.substr(0, 72), before.substr(0, 72));
            EXPECT_EQ(after.substr(76, 8), before.substr(76, 8));
        } else {
            EXPECT_EQ(after, before);
        }
    }

    // The data really changed and the new checksum covers it.
    std::string path = dir.file("write.dc");
    testsupport::writeFile(path, dc42({}));
    {
        auto device = BlockDevice::Open(path.c_str(), File::ReadWrite, Device::kImageTypeDC42);
        device->write(0, pattern);
    }
    std::string after = testsupport::readFile(path);
    EXPECT_EQ(after.substr(84, 3), "\x12\x34\x56");
    EXPECT_EQ(storedChecksum(after), dataChecksum(after));
    CaptureStderr();
    // The probe and the opening both validate the file, so silence here means that the new
    // checksum passed twice.
    BlockDevice::Open(path.c_str(), File::ReadOnly, 0);
    EXPECT_EQ(GetCapturedStderr(), "");
}

// Images of several sizes are created and their headers compared in full. The block count selects
// the byte at 80: 800, 1600, 1440 and 2880 blocks give 0, 1, 2 and 3, and the other sizes tried
// give 0xFF. The byte at 81 is 0x12 for 800 blocks and 0x22 for the rest.
TEST(DiskCopy42Image, CreateWritesTheHeaderByteForByte) {
    const std::string hundred(100, 'n');
    const struct {
        unsigned long blocks;
        const char* name;
        // A null name becomes "Untitled", while an empty one stays empty. Of the 100 letters 63
        // are kept, the longest name that validation accepts.
        std::string storedName;
        unsigned char diskFormat;
        unsigned char formatByte;
    } cases[] = {
        {1600, nullptr, "Untitled", 1, 0x22},
        {800, "Four", "Four", 0, 0x12},
        {1440, "", "", 2, 0x22},
        {2880, "HD", "HD", 3, 0x22},
        {280, hundred.c_str(), hundred.substr(0, 63), 0xFF, 0x22},
        {0, "Empty", "Empty", 0xFF, 0x22},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocks);
        std::string path = dir.file("new.dc");
        auto device = DiskCopy42Image::Create(path.c_str(), c.blocks, c.name);
        EXPECT_EQ(device->blocks(), c.blocks);
        // Closing comes first, so that the file is read in its final state.
        device.reset();

        std::string bytes = testsupport::readFile(path);
        ASSERT_EQ(bytes.size(), 84 + c.blocks * 512);
        std::string expected(84, '\0');
        expected[0] = static_cast<char>(c.storedName.size());
        expected.replace(1, c.storedName.size(), c.storedName);
        // The field holds bytes, not blocks: 1600 blocks are stored as 819200. The checksum at 72
        // stays 0 in the expected header, which is the right sum for data of zeros.
        BigEndian::Write32(&expected[64], static_cast<unsigned>(c.blocks * 512));
        expected[80] = static_cast<char>(c.diskFormat);
        expected[81] = static_cast<char>(c.formatByte);
        expected[82] = 0x01;
        EXPECT_EQ(bytes.substr(0, 84), expected);
        EXPECT_EQ(bytes.find_first_not_of('\0', 84), std::string::npos);

        CaptureStderr();
        auto reopened = BlockDevice::Open(path.c_str(), File::ReadOnly, 0);
        EXPECT_EQ(GetCapturedStderr(), "") << "a new image carries a valid checksum";
        ASSERT_NE(dynamic_cast<DiskCopy42Image*>(reopened.get()), nullptr);
        EXPECT_EQ(reopened->blocks(), c.blocks);
    }

    // Through the factory, the volume name defaults to the file name.
    std::string path = dir.file("Games.dc42");
    ASSERT_NE(BlockDevice::Create(path.c_str(), nullptr, 16, 0), nullptr);
    std::string bytes = testsupport::readFile(path);
    EXPECT_EQ(bytes.substr(0, 6), "\x05Games");

    // 0x800000 blocks of 512 bytes are exactly 2^32 bytes, one more than the 32-bit size field can
    // express.
    EXPECT_EQ(thrownMessage([&] { DiskCopy42Image::Create(path.c_str(), 0x800000, "x"); }),
              "DiskCopy42Image::Create: Too many blocks for a DiskCopy image.");
}

// Blocks handed out by the cache must start behind the header, at 84 + b * 512: block 1 is at 596,
// not at a multiple of 512. The blocks differ from each other, so a wrong offset shows.
TEST(DiskCopy42Image, MappedCacheAddressesTheDataArea) {
    TempDir dir;
    std::string path = dir.file("cache.dc");
    const std::string bytes = dc42({});
    testsupport::writeFile(path, bytes);
    auto device = BlockDevice::Open(path.c_str(), File::ReadOnly, 0);
    auto cache = device->createBlockCache();
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->blocks(), 4u);
    for (unsigned b = 0; b < 4; ++b) {
        const char* block = static_cast<const char*>(cache->acquire(b));
        EXPECT_EQ(std::string(block, 512), bytes.substr(84 + b * 512, 512)) << b;
        cache->release(b, false);
    }
}

// A sync sums the data only when a block changed since the checksum was last made right: a
// stored checksum changed behind the image's back shows whether it summed again. Whatever
// the way in, a change is summed by the next sync or at the close, and a sum that failed is
// tried again.
TEST(DiskCopy42Image, SyncSumsTheDataOnlyAfterAChange) {
    constexpr unsigned kDataSize = 64 * 512; // past the first page, so that a cut file faults
    const unsigned char pattern[512] = {0xA5, 0x5A, 0x11};
    TempDir dir;
    const std::string path = dir.file("sync.dc");
    testsupport::writeFile(path, dc42({.dataSize = kDataSize}));
    // A second descriptor on the same file lets the test alter the header and the length while the
    // image is open, without the image being told.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    auto onDisk = [&] { return testsupport::readFile(path); };
    // Overwrites the stored checksum only. Finding these four bytes again after a sync proves that
    // nothing was summed and written in between.
    auto spoil = [&] {
        unsigned char wrong[4] = {0xDE, 0xAD, 0xBE, 0xEF};
        ASSERT_EQ(::pwrite(fd, wrong, sizeof wrong, 72), 4) << std::strerror(errno);
    };
    const uint32_t spoiled = 0xDEADBEEF;
    {
        auto device = BlockDevice::Open(path.c_str(), File::ReadWrite, Device::kImageTypeDC42);
        // Declared after the device, so it is destroyed before it when the scope ends.
        auto cache = device->createBlockCache();

        // Synced with nothing written: the data is not summed.
        spoil();
        device->sync();
        cache->sync();
        EXPECT_EQ(storedChecksum(onDisk()), spoiled);

        const struct {
            const char* what;
            std::function<void()> change;
        } changes[] = {
            {"the device's write", [&] { device->write(7, pattern); }},
            {"the cache's write", [&] { cache->write(9, pattern); }},
            {"the cache's pointer",
             [&] {
                 static_cast<unsigned char*>(cache->acquire(11))[0] ^= 1;
                 cache->release(11, true);
             }},
        };
        for (const auto& c : changes) {
            SCOPED_TRACE(c.what);
            c.change();
            // Syncing through the cache must cover a write made directly on the device too, as in
            // the first case.
            cache->sync();
            std::string after = onDisk();
            EXPECT_EQ(storedChecksum(after), dataChecksum(after));
            // Nothing changed since: the next syncs leave the header alone.
            spoil();
            cache->sync();
            device->sync();
            EXPECT_EQ(storedChecksum(onDisk()), spoiled);
        }

        // A sum that met a file cut short fails with EIO and is owed still: once the file has
        // its length back (its lost data now zeros) the next sync sums it.
        device->write(3, pattern);
        // The first page, with the header, remains, but most of the data the sum has to read is
        // gone.
        ASSERT_EQ(::ftruncate(fd, 4096), 0);
        try {
            device->sync();
            ADD_FAILURE() << "summed a file that no longer holds the data";
        } catch (const Pellix::Exception& e) {
            EXPECT_EQ(e.error(), EIO) << e.what();
        }
        ASSERT_EQ(::ftruncate(fd, 84 + kDataSize), 0);
        // Nothing was written since the failed sync, so a right checksum here shows that the
        // failure did not clear the note that a sum is due.
        device->sync();
        std::string after = onDisk();
        EXPECT_EQ(storedChecksum(after), dataChecksum(after));

        // A change with no sync after it is summed when the image closes.
        cache->write(20, pattern);
        // Spoiled after the write and with no sync to follow, so only the closing of the image can
        // put the checksum right.
        spoil();
    }
    std::string closed = onDisk();
    // Block 20 starts at 84 + 20 * 512 = 10324; the write itself must have survived the close
    // along with its checksum.
    EXPECT_EQ(closed.substr(84 + 20 * 512, 3), "\xA5\x5A\x11");
    EXPECT_EQ(storedChecksum(closed), dataChecksum(closed));
    ::close(fd);
}
