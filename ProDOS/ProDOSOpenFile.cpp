/*
 * Turns a byte range of one fork into the pieces of a ReadResult. A read clips the range to the
 * end of file, asks the disk for the range's block numbers in one call, then walks them in order
 * and adds zeros, device memory or a copied block for each. No member changes after construction,
 * so reads share nothing but the disk and the fork's entry.
 */
#include "ProDOS/ProDOSOpenFile.h"

#include "Pellix/Exception.h"
#include "Pellix/Log.h"
#include "ProDOS/Disk.h"
#include "ProDOS/StorageType.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace ProDOS {

namespace {

constexpr uint64_t kBlockSize = 512;

} // namespace

ProDOSOpenFile::ProDOSOpenFile(std::shared_ptr<Disk> disk, const FileEntry& fork)
    : _disk(std::move(disk)), _fork(fork) {}

ProDOSOpenFile::~ProDOSOpenFile() = default;

void ProDOSOpenFile::read(uint64_t offset, size_t size, FS::ReadResult& result) {
    result.clear();
    if (offset >= _fork.eof || size == 0)
        return;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, _fork.eof - offset));
    const unsigned level = IndexLevel(_fork.storageType);
    // How many data blocks the structure can reach: 1, 256 or 65536.
    const uint64_t reach = uint64_t(1) << (8 * level);
    const uint64_t first = offset / kBlockSize;
    if (first >= reach) {
        result.addZeros(n);
        return;
    }
    // Counts the blocks touched, not n / 512: 100 bytes from offset 500 give (500 + 100 + 511) /
    // 512 = 2, since the range crosses into a second block.
    const uint64_t count = (offset % kBlockSize + n + kBlockSize - 1) / kBlockSize;
    const unsigned blocks = static_cast<unsigned>(std::min(count, reach - first));
    if (Pellix::Log::Tracing())
        Pellix::Log::Trace("ReadIndex(%x, buffer, %x, %x, %x)\n", _fork.keyPointer, level,
                           static_cast<unsigned>(offset), blocks);

    std::vector<unsigned> numbers(blocks, 0);
    if (_disk->MapIndex(_fork.keyPointer, level, static_cast<long long>(offset), blocks,
                        numbers.data()) < 0)
        throw Pellix::POSIXException("ProDOS: a block of the file lies past the volume", EIO);

    uint8_t* copies = nullptr;
    size_t left = n;
    size_t from = static_cast<size_t>(offset % kBlockSize);
    for (unsigned i = 0; i < blocks && left > 0; ++i) {
        const size_t length = std::min<size_t>(kBlockSize - from, left);
        const unsigned number = numbers[i];
        if (number == 0) {
            result.addZeros(length);
        } else if (const unsigned char* data = _disk->BlockData(number)) {
            result.add(data + from, length);
        } else {
            // One buffer for the whole range is taken at the first block that needs copying. Block
            // i has its own slot in it, so a later copy does not overwrite bytes already added to
            // the result.
            if (!copies)
                copies = result.scratch(size_t{blocks} * kBlockSize);
            uint8_t* at = copies + size_t{i} * kBlockSize;
            if (_disk->Read(number, at) < 0)
                throw Pellix::POSIXException("ProDOS: a block of the file lies past the volume",
                                             EIO);
            result.add(at + from, length);
        }
        left -= length;
        // Only the first block can start partway in.
        from = 0;
    }
    // Past what the structure reaches.
    if (left > 0)
        result.addZeros(left);
}

} // namespace ProDOS
