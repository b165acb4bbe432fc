#include "Cache/BlockCache.h"

#include "Device/BlockDevice.h"
#include "Pellix/Exception.h"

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
