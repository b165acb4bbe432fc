#include "Cache/MappedBlockCache.h"

#include "Device/BlockDevice.h"
#include "File/MappedMemory.h"
#include "Pellix/Exception.h"
#include "Pellix/Log.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>

namespace Device {

std::shared_ptr<BlockCache> MappedBlockCache::Create(std::shared_ptr<BlockDevice> device,
                                                     void* data) {
    return std::make_shared<MappedBlockCache>(std::move(device), data);
}

MappedBlockCache::MappedBlockCache(std::shared_ptr<BlockDevice> device, void* data)
    : BlockCache(std::move(device)), _data(static_cast<unsigned char*>(data)), _dirty(false) {}

MappedBlockCache::~MappedBlockCache() {
    if (!_dirty)
        return;
    try {
        sync();
    } catch (const std::exception& e) {
        Pellix::Log::Error("MappedBlockCache: device not synced: %s\n", e.what());
    }
}

unsigned MappedBlockCache::SyncPages(const void* data, unsigned block, size_t pageSize,
                                     uintptr_t pages[2]) {
    // With 4096-byte pages and data at 0x10040, block 7 runs from 0x10E40 to 0x1103F and touches
    // pages 0x10000 and 0x11000, so the result is 2. With data at 0x10000 it ends at 0x10FFF and
    // the result is 1. The mask needs a page size that is a power of two.
    uintptr_t start = reinterpret_cast<uintptr_t>(data) + uintptr_t(block) * kBlockSize;
    uintptr_t mask = ~(uintptr_t(pageSize) - 1);
    pages[0] = start & mask;
    pages[1] = (start + kBlockSize - 1) & mask;
    return pages[0] == pages[1] ? 1 : 2;
}

void MappedBlockCache::sync(unsigned block) {
    size_t pageSize = static_cast<size_t>(::getpagesize());
    uintptr_t pages[2];
    unsigned count = SyncPages(_data, block, pageSize, pages);
    // msync wants a page-aligned address, hence whole pages and not the block's own range. _dirty
    // is left alone, as other blocks may still wait for a full sync.
    for (unsigned i = 0; i < count; ++i)
        if (::msync(reinterpret_cast<void*>(pages[i]), pageSize, MS_SYNC) < 0)
            throw Pellix::POSIXException("MappedBlockCache::sync: msync", errno);
}

void MappedBlockCache::sync() {
    _device->sync();
    // Cleared only once the device sync has returned; when that throws, the flag stays set and the
    // destructor tries again.
    _dirty = false;
}

void* MappedBlockCache::acquire(unsigned block) {
    if (block >= _blocks)
        throw Pellix::Exception("MappedBlockCache::load: Invalid block.");
    // Widened before multiplying: block 8388608 starts at 4 GiB, where a 32-bit product would be
    // 0. No hold is counted, so the pointer does not depend on a later release.
    return _data + size_t(block) * kBlockSize;
}

// The mapping of a read-only image cannot be stored into: a change is refused before it
// could fault.
void MappedBlockCache::release(unsigned block, int flags) {
    if ((flags & (kBlockDirty | kBlockCommitNow)) && _readOnly)
        throw Pellix::Exception("MappedBlockCache::release: Read-only device.");
    // The block's pages are flushed at once, so _dirty is not set here, even when kBlockDirty is
    // given as well.
    if (flags & kBlockCommitNow) {
        sync(block);
        return;
    }
    if (flags & kBlockDirty)
        _dirty = true;
}

void MappedBlockCache::markDirty(unsigned) {
    if (_readOnly)
        throw Pellix::Exception("MappedBlockCache::markDirty: Read-only device.");
    _dirty = true;
}

void MappedBlockCache::read(unsigned block, void* buffer) {
    if (block >= _blocks)
        throw Pellix::Exception("MappedBlockCache::load: Invalid block.");
    MappedMemory::Copy(buffer, _data + size_t(block) * kBlockSize, kBlockSize,
                       "MappedBlockCache::read");
}

void MappedBlockCache::read(unsigned first, unsigned count, void* buffer) {
    if (uint64_t(first) + count > _blocks)
        throw Pellix::Exception("MappedBlockCache::load: Invalid block.");
    MappedMemory::Copy(buffer, _data + size_t(first) * kBlockSize, size_t(count) * kBlockSize,
                       "MappedBlockCache::read");
}

void MappedBlockCache::write(unsigned block, const void* buffer) {
    if (block >= _blocks)
        throw Pellix::Exception("MappedBlockCache::write: Invalid block.");
    if (_readOnly)
        throw Pellix::Exception("MappedBlockCache::write: Read-only device.");
    // Set before the copy, so that a copy that throws part way still counts as a change.
    _dirty = true;
    MappedMemory::Copy(_data + size_t(block) * kBlockSize, buffer, kBlockSize,
                       "MappedBlockCache::write");
}

void MappedBlockCache::zeroBlock(unsigned block) {
    if (block >= _blocks)
        throw Pellix::Exception("MappedBlockCache::zeroBlock: Invalid block.");
    if (_readOnly)
        throw Pellix::Exception("MappedBlockCache::zeroBlock: Read-only device.");
    _dirty = true;
    MappedMemory::Fill(_data + size_t(block) * kBlockSize, 0, kBlockSize,
                       "MappedBlockCache::zeroBlock");
}

} // namespace Device
