/*
 * Gives block and sector access to a Linux block device through its descriptor. Both constructors
 * hand the descriptor to _file and then run init, which fixes the write permission and the block
 * count that the transfer methods check against. Transfers carry their own offset, so they neither
 * use nor move a shared file position. A transfer that moves fewer bytes than asked counts as a
 * failure.
 */
#include "Device/RawDevice.h"

#include "Pellix/Exception.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace Device {

namespace {

constexpr unsigned kSectorSize = 256;

File openDevice(const char* path, File::FileFlags flags) {
    File::EnsureStandardDescriptors();
    return File(path, flags);
}

} // namespace

// The members start as read-only with no blocks, and init gives them their real values once _file
// holds the descriptor.
RawDevice::RawDevice(const char* path, File::FileFlags flags) : _readOnly(true), _blocks(0) {
    File file = openDevice(path, flags);
    _file.adopt(file);
    init(flags);
}

RawDevice::RawDevice(File& file, File::FileFlags flags) : _readOnly(true), _blocks(0) {
    _file.adopt(file);
    init(flags);
}

RawDevice::~RawDevice() = default;

void RawDevice::init(File::FileFlags flags) {
    if (!_file.isValid())
        throw Pellix::Exception("RawDevice::RawDevice: Invalid file handle.");
    // Any flag other than ReadOnly makes the device writable here.
    _readOnly = flags == File::ReadOnly;
    // The division drops a tail shorter than a block, so the last block counted is a whole one.
    uint64_t blocks = devSize(_file.fd()) / kBlockSize;
    // Block numbers are 32 bits wide: the blocks of a device of 2 TiB or more could not all be
    // named, and a truncated count would silently hide the end of the disk.
    if (blocks > UINT32_MAX)
        throw Pellix::Exception("RawDevice::RawDevice: Device too large (2 TiB or more).");
    _blocks = static_cast<unsigned>(blocks);
}

std::shared_ptr<BlockDevice> RawDevice::Open(const char* path, File::FileFlags flags) {
    return std::make_shared<RawDevice>(path, flags);
}

uint64_t RawDevice::devSize(int fd) {
    // Linux answers the size in bytes directly, but that size need not be a whole number of
    // the device's logical blocks (a loop device over a file of any length), and the bytes of a
    // partial last block cannot be read. Only whole logical blocks count.
    int blockSize = 0;
    // These requests are answered by block devices only; a descriptor of a regular file fails
    // here, and so the constructor throws.
    if (::ioctl(fd, BLKSSZGET, &blockSize) < 0)
        throw Pellix::POSIXException("RawDevice::devSize: Unable to determine block size.", errno);
    uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) < 0)
        throw Pellix::POSIXException("RawDevice::devSize: Unable to determine block count.", errno);
    // With logical blocks of 4096 bytes, a size of 10000 is cut to 8192. The test also avoids a
    // division by zero.
    if (blockSize > 0)
        bytes -= bytes % static_cast<uint64_t>(blockSize);
    return bytes;
}

void RawDevice::read(unsigned block, void* buffer) {
    if (block >= _blocks)
        throw Pellix::Exception("RawDevice::read: Invalid block number.");
    if (!buffer)
        throw Pellix::Exception("RawDevice::read: Invalid address.");
    // The block number is widened before it is multiplied, as offsets pass 32 bits from block
    // 8388608 (4 GiB) on.
    ssize_t n = ::pread(_file.fd(), buffer, kBlockSize, static_cast<off_t>(block) * kBlockSize);
    // A short read does not set errno, so 0 is passed then instead of a stale value.
    if (n != static_cast<ssize_t>(kBlockSize))
        throw Pellix::Exception("RawDevice::read: Error reading block.", n < 0 ? errno : 0);
}

void RawDevice::write(unsigned block, const void* buffer) {
    if (block >= _blocks)
        throw Pellix::Exception("RawDevice::write: Invalid block number.");
    if (_readOnly)
        throw Pellix::Exception("RawDevice::write: File is readonly.");
    ssize_t n = ::pwrite(_file.fd(), buffer, kBlockSize, static_cast<off_t>(block) * kBlockSize);
    if (n != static_cast<ssize_t>(kBlockSize))
        throw Pellix::Exception("RawDevice::write: Error writing block.", n < 0 ? errno : 0);
}

// Reads one 256-byte sector, counting 16 sectors to a track and two to a block. Track 17, sector 5
// lies in block 17 * 8 + 2 = 138, and its offset is (17 * 16 + 5) * 256 = 70912, the second half
// of that block.
void RawDevice::read(TrackSector ts, void* buffer) {
    uint64_t block = uint64_t{ts.track} * 8 + ts.sector / 2;
    if (block >= _blocks)
        throw Pellix::Exception("RawDevice::read: Invalid block number.");
    if (!buffer)
        throw Pellix::Exception("RawDevice::read: Invalid address.");
    off_t offset = static_cast<off_t>((uint64_t{ts.track} * 16 + ts.sector) * kSectorSize);
    ssize_t n = ::pread(_file.fd(), buffer, kSectorSize, offset);
    if (n != static_cast<ssize_t>(kSectorSize))
        throw Pellix::Exception("RawDevice::read: Error reading block.", n < 0 ? errno : 0);
}

void RawDevice::write(TrackSector ts, const void* buffer) {
    // Worked out in 64 bits so that a large track number cannot wrap round to a block inside the
    // device.
    uint64_t block = uint64_t{ts.track} * 8 + ts.sector / 2;
    if (block >= _blocks)
        throw Pellix::Exception("RawDevice::write: Invalid block number.");
    if (_readOnly)
        throw Pellix::Exception("RawDevice::write: File is readonly.");
    // Must stay the same formula as in the sector read, or a sector would not be read back from
    // where it was written.
    off_t offset = static_cast<off_t>((uint64_t{ts.track} * 16 + ts.sector) * kSectorSize);
    ssize_t n = ::pwrite(_file.fd(), buffer, kSectorSize, offset);
    if (n != static_cast<ssize_t>(kSectorSize))
        throw Pellix::Exception("RawDevice::write: Error writing block.", n < 0 ? errno : 0);
}

void RawDevice::sync() {
    // Write refuses a read-only device, so there is nothing of its own to flush.
    if (_readOnly)
        return;
    if (::fsync(_file.fd()) < 0)
        throw Pellix::POSIXException("RawDevice::sync: fsync error.", errno);
}

} // namespace Device
