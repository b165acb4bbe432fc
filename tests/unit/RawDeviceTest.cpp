/*
 * Drives raw block access through loop devices backed by a temporary file in which each 256-byte
 * sector is labelled with its own number. The fixture writes that file anew before each of its
 * tests; the test attaches a loop device and opens it directly or through the general open call.
 * Reads are checked by the label they return, and writes by comparing the whole backing file once
 * the device is closed. The two tests outside the fixture make their own files, because they need
 * a size near 2 TiB or a path that is no device at all.
 */
#include "Device/RawDevice.h"
#include "Device/BlockDevice.h"
#include "File/File.h"
#include "Pellix/Exception.h"
#include "support/LoopDevice.h"
#include "support/TestData.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using Device::BlockDevice;
using Device::RawDevice;
using Device::TrackSector;
using testsupport::LoopDevice;
using testsupport::TempDir;
using testsupport::thrownMessage;

namespace {

// Every 256-byte sector of the file holds its own sector number (track x 16 + sector) in its
// first two bytes and its low byte everywhere else.
std::string labelledSectors(size_t bytes) {
    // Sector 300 (0x012C) becomes 01 2C 2C 2C and so on: the fill writes the low byte everywhere,
    // then the first byte is replaced by the high one. A tail shorter than 256 bytes would stay
    // zero.
    std::string data(bytes, '\0');
    for (size_t s = 0; s < bytes / 256; ++s) {
        std::memset(&data[s * 256], static_cast<int>(s & 0xFF), 256);
        // Two bytes number 65536 sectors before labels repeat; the fixture's file has 4102.
        data[s * 256] = static_cast<char>(s >> 8);
        data[s * 256 + 1] = static_cast<char>(s);
    }
    return data;
}

// Reads the label back, high byte first: 01 2C gives 256 + 44 = 300. The bytes must be unsigned,
// or a low byte of 0x80 or more could turn negative.
unsigned sectorNumber(const unsigned char* p) {
    return p[0] << 8 | p[1];
}

class RawDeviceTest : public testing::Test {
protected:
    // The three odd blocks matter to later tests: the size is neither a whole number of 4096-byte
    // tracks nor of 4096-byte sectors (1050112 / 4096 = 256.375).
    static constexpr size_t kBytes = 1024 * 1024 + 512 * 3; // 2051 blocks
    void SetUp() override {
        _backing = _dir.file("disk.raw");
        testsupport::writeFile(_backing, labelledSectors(kBytes));
    }
    TempDir _dir;
    std::string _backing;
};

} // namespace

TEST_F(RawDeviceTest, OpensBlockSpecialFilesAndCountsBlocks) {
    LoopDevice loop(_backing);
    PELLIX_REQUIRE_LOOP(loop);
    auto device = BlockDevice::Open(loop.path().c_str(), File::ReadOnly, Device::kImageType2IMG);
    auto* raw = dynamic_cast<RawDevice*>(device.get());
    ASSERT_NE(raw, nullptr) << "a block device is raw whatever type is asked for";
    EXPECT_EQ(device->blocks(), kBytes / 512);
    EXPECT_TRUE(device->readOnly());
    EXPECT_FALSE(device->mapped());

    unsigned char block[512];
    // Block 2050, which holds sectors 4100 and 4101.
    const unsigned last = device->blocks() - 1;
    device->read(last, block);
    EXPECT_EQ(sectorNumber(block), last * 2);
    EXPECT_EQ(sectorNumber(block + 256), last * 2 + 1);
    // The second half is checked because sector 0 is labelled with zeros only, which a cleared
    // buffer would match as well.
    device->read(0, block);
    EXPECT_EQ(sectorNumber(block + 256), 1u);
    EXPECT_EQ(thrownMessage([&] { device->read(last + 1, block); }),
              "RawDevice::read: Invalid block number.");
    EXPECT_EQ(thrownMessage([&] { device->read(0, nullptr); }),
              "RawDevice::read: Invalid address.");
    // Both arguments are bad, so the message shows that the block number is checked before the
    // address.
    EXPECT_EQ(thrownMessage([&] { device->read(0xFFFFFFFF, nullptr); }),
              "RawDevice::read: Invalid block number.");
}

TEST_F(RawDeviceTest, ReadOnlyDeviceRefusesWritesBeforeTouchingTheDisk) {
    LoopDevice loop(_backing);
    PELLIX_REQUIRE_LOOP(loop);
    auto raw = std::make_shared<RawDevice>(loop.path().c_str(), File::ReadOnly);
    // Only the first byte is 0xEE and the rest are zero, which still differs from the labels of
    // the sectors aimed at, so a write that got through would show in the final comparison.
    const unsigned char block[512] = {0xEE};
    // The out-of-range row expects the block number message even on a read-only device, so the
    // range check comes first. The zeroBlock row expects the message of write, so its refusal must
    // carry that text too.
    const struct {
        std::function<void()> write;
        const char* message;
    } cases[] = {
        {[&] { raw->write(0u, block); }, "RawDevice::write: File is readonly."},
        {[&] { raw->write(TrackSector(1, 3), block); }, "RawDevice::write: File is readonly."},
        {[&] { raw->write(raw->blocks(), block); }, "RawDevice::write: Invalid block number."},
        {[&] { raw->zeroBlock(5); }, "RawDevice::write: File is readonly."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thrownMessage(c.write), c.message);
    raw->sync(); // nothing to flush, nothing thrown
    // The device is closed before the backing file is read back.
    raw.reset();
    EXPECT_EQ(testsupport::readFile(_backing), labelledSectors(kBytes));
}

TEST_F(RawDeviceTest, WritesReachTheDiskAfterSync) {
    LoopDevice loop(_backing);
    PELLIX_REQUIRE_LOOP(loop);
    auto device = BlockDevice::Open(loop.path().c_str(), File::ReadWrite, 0);
    auto* raw = dynamic_cast<RawDevice*>(device.get());
    ASSERT_NE(raw, nullptr);
    EXPECT_FALSE(device->readOnly());
    unsigned char block[512];
    std::memset(block, 0xA5, sizeof block);
    const unsigned last = device->blocks() - 1;
    device->write(last, block);
    unsigned char sector[256];
    std::memset(sector, 0x5A, sizeof sector);
    // Track 2, sector 5 is sector 37, at offset 9472: the second half of block 18. Sector 36 in
    // the first half must keep its label, so a half-block write may not disturb its neighbour.
    raw->write(TrackSector(2, 5), sector);
    EXPECT_EQ(thrownMessage([&] { device->write(last + 1, block); }),
              "RawDevice::write: Invalid block number.");
    device->sync();
    device->sync(3);
    device.reset();

    // The expected file is built afresh and compared whole, so a stray write or a changed length
    // fails as surely as a missing write.
    std::string expected = labelledSectors(kBytes);
    std::memset(&expected[size_t{last} * 512], 0xA5, 512);
    std::memset(&expected[(2 * 16 + 5) * 256], 0x5A, 256);
    EXPECT_EQ(testsupport::readFile(_backing), expected);
}

TEST_F(RawDeviceTest, TrackSectorOffsets) {
    LoopDevice loop(_backing);
    PELLIX_REQUIRE_LOOP(loop);
    RawDevice raw(loop.path().c_str(), File::ReadOnly);
    // 2051 / 8 - 1 = 255, the last track with all its 16 sectors; track 256 has only sectors 0 to
    // 5.
    const unsigned lastTrack = raw.blocks() / 8 - 1; // the device ends 3 blocks into a track
    // Validity depends on the resulting block, not on the sector staying below 16: sector 4102 of
    // track 0 lands on block 2051, just as track 256, sector 6 does, and both are refused with the
    // same message.
    const struct {
        unsigned track, sector;
        bool valid;
    } cases[] = {
        {0, 0, true},
        {1, 3, true}, // offset 4864, checked as block 9
        {0, 15, true},
        {lastTrack, 15, true},
        {lastTrack + 1, 5, true},  // block 2050, the last one
        {lastTrack + 1, 6, false}, // block 2051
        {0, 16 * (lastTrack + 1) + 6, false},
        {0xFFFFFFFF, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.track << "/" << c.sector);
        unsigned char sector[256];
        if (!c.valid) {
            EXPECT_EQ(thrownMessage([&] { raw.read(TrackSector(c.track, c.sector), sector); }),
                      "RawDevice::read: Invalid block number.");
            continue;
        }
        raw.read(TrackSector(c.track, c.sector), sector);
        EXPECT_EQ(sectorNumber(sector), c.track * 16 + c.sector);
    }
    unsigned char sector[256];
    // Sector 19 starts at 19 * 256 = 4864, halfway through block 9. A read that rounded down to
    // the block would return sector 18, and the comparison with the file's own bytes would fail.
    raw.read(TrackSector(1, 3), sector);
    const std::string file = testsupport::readFile(_backing);
    EXPECT_EQ(std::memcmp(sector, &file[4864], 256), 0);
    EXPECT_EQ(thrownMessage([&] { raw.read(TrackSector(1, 3), nullptr); }),
              "RawDevice::read: Invalid address.");
}

TEST_F(RawDeviceTest, LargeLogicalSectorsStillCount512ByteBlocks) {
    LoopDevice loop(_backing, "--sector-size 4096");
    PELLIX_REQUIRE_LOOP(loop);
    RawDevice raw(loop.path().c_str(), File::ReadOnly);
    // The loop device reports the file's length, but the bytes past the last whole 4096-byte
    // sector cannot be read: they must not be counted.
    EXPECT_EQ(raw.blocks(), kBytes / 4096 * 8);
    // 1050112 / 4096 is 256 whole sectors, hence 2048 blocks. Block 2047, the last one counted,
    // must really be readable and hold sectors 4094 and 4095.
    unsigned char block[512];
    raw.read(raw.blocks() - 1, block);
    EXPECT_EQ(sectorNumber(block), (raw.blocks() - 1) * 2);
}

TEST(RawDevice, SizeLimitOf32BitBlockNumbers) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    TempDir dir;
    // Dividing by 512 gives 4294967295 blocks for the first size, the largest 32-bit count, and
    // 4294967296 for the second, which would wrap to 0.
    const struct {
        unsigned long long bytes;
        bool accepted;
    } cases[] = {
        {(1ULL << 41) - 512, true}, // 2^32 - 1 blocks
        {1ULL << 41, false},        // 2 TiB
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string path = dir.file("sparse");
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Only the length is set and no data is written, so the file takes next to no space; a
        // file system with a lower size limit refuses the call.
        if (::ftruncate(fd, static_cast<off_t>(c.bytes)) != 0) {
            ::close(fd);
            GTEST_SKIP() << "no sparse file of 2 TiB here: " << std::strerror(errno);
        }
        ::close(fd);
        LoopDevice loop(path);
        PELLIX_REQUIRE_LOOP(loop);
        if (c.accepted) {
            RawDevice raw(loop.path().c_str(), File::ReadOnly);
            EXPECT_EQ(raw.blocks(), 0xFFFFFFFFu);
            // The buffer starts with a 1 so that the zero read from the hole proves the read
            // filled it. Block 0xFFFFFFFE lies just below 2 TiB, so its byte offset needs more
            // than 32 bits.
            unsigned char block[512] = {1};
            raw.read(0xFFFFFFFE, block);
            EXPECT_EQ(block[0], 0);
        } else {
            EXPECT_EQ(thrownMessage([&] { RawDevice raw(loop.path().c_str(), File::ReadOnly); }),
                      "RawDevice::RawDevice: Device too large (2 TiB or more).");
        }
    }
}

TEST(RawDevice, RefusesWhatIsNoDisk) {
    TempDir dir;
    std::string path = dir.file("plain");
    testsupport::writeFile(path, std::string(4096, 'x'));
    File plain(path.c_str(), File::ReadOnly);
    // FAIL records the failure and returns from the test without throwing, so the handler below
    // cannot swallow it.
    try {
        RawDevice raw(plain, File::ReadOnly);
        FAIL() << "a regular file was taken for a disk";
    } catch (const Pellix::POSIXException& e) {
        EXPECT_STREQ(e.what(), "RawDevice::devSize: Unable to determine block size.");
        EXPECT_EQ(e.error(), ENOTTY);
    }
    // A File built without a path has no open descriptor to work on.
    File none;
    EXPECT_EQ(thrownMessage([&] { RawDevice raw(none, File::ReadOnly); }),
              "RawDevice::RawDevice: Invalid file handle.");
    try {
        RawDevice raw(dir.file("missing").c_str(), File::ReadOnly);
        FAIL() << "opened a missing path";
    } catch (const Pellix::POSIXException& e) {
        EXPECT_EQ(e.error(), ENOENT);
    }
}

TEST_F(RawDeviceTest, StandardDescriptorsAreFilledBeforeTheDeviceIsOpened) {
    LoopDevice loop(_backing);
    PELLIX_REQUIRE_LOOP(loop);
    // An open takes the lowest free descriptor, so with 0 closed the disk itself could become
    // standard input. The original is kept aside and put back before any assertion can leave the
    // test early.
    int savedIn = ::dup(STDIN_FILENO);
    ASSERT_GE(savedIn, 0);
    ::close(STDIN_FILENO);
    auto device = BlockDevice::Open(loop.path().c_str(), File::ReadOnly, 0);
    struct stat in, null;
    bool inOpen = ::fstat(STDIN_FILENO, &in) == 0;
    ::dup2(savedIn, STDIN_FILENO);
    ::close(savedIn);
    ASSERT_TRUE(inOpen) << "descriptor 0 was left closed";
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    EXPECT_EQ(in.st_rdev, null.st_rdev) << "descriptor 0 should be /dev/null, not the disk";
    // Descriptor 0 has been replaced by now, so this read works only if the device uses another
    // one.
    unsigned char block[512];
    device->read(1, block);
    EXPECT_EQ(sectorNumber(block), 2u);
}
