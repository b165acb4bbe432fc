/*
 * Supplies whole-block copies in terms of the acquire and release that a subclass provides: read
 * copies out of the lent buffer and releases it unchanged, write copies in and releases it dirty,
 * and zeroBlock is a write of zeros. The block count and read-only state are asked of the device
 * once, at construction.
 */
#include "Cache/BlockCache.h"

#include "Device/BlockDevice.h"
#include "Pellix/Exception.h"

#include <cstdint>
#include <cstring>

namespace Device {

BlockCache::BlockCache(std::shared_ptr<BlockDevice> device)
    : _device(std::move(device)), _blocks(0), _readOnly(true) {
    if (!_device)
        throw Pellix::Exception("BlockCache::BlockCache: No device.");
    _blocks = _device->blocks();
    _readOnly = _device->readOnly();
}

BlockCache::~BlockCache() = default;

std::shared_ptr<BlockCache> BlockCache::Create(std::shared_ptr<BlockDevice> device) {
    if (!device)
        return {};
    return device->createBlockCache();
}

void BlockCache::read(unsigned block, void* buffer) {
    const void* data = acquire(block);
    std::memcpy(buffer, data, kBlockSize);
    release(block, false);
}

void BlockCache::read(unsigned first, unsigned count, void* buffer) {
    // The sum is formed in 64 bits: first 4294967295 with count 2 would wrap to 1 in 32 bits and
    // pass.
    if (uint64_t(first) + count > _blocks)
        throw Pellix::Exception("BlockCache::read: Invalid block.");
    unsigned char* out = static_cast<unsigned char*>(buffer);
    for (unsigned i = 0; i < count; ++i)
        read(first + i, out + size_t(i) * kBlockSize);
}

void BlockCache::write(unsigned block, const void* buffer) {
    void* data = acquire(block);
    std::memcpy(data, buffer, kBlockSize);
    release(block, true);
}

void BlockCache::zeroBlock(unsigned block) {
    static const unsigned char kZero[kBlockSize] = {};
    write(block, kZero);
}

} // namespace Device
