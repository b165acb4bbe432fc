/*
 * Reads and writes single blocks through the device's cache, turning failures into POSIX
 * exceptions that name the block. Writes take one of two paths, depending on whether the cache is
 * a mapping of the image, and a failed write or sync sets a flag that stops later writes while
 * reads go on working.
 */
#include "ProDOS/BlockStore.h"

#include "Cache/BlockCache.h"
#include "Cache/MappedBlockCache.h"
#include "Device/BlockDevice.h"
#include "Pellix/Exception.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace ProDOS {

namespace {

// Must be called from inside a catch block: the bare throw picks up the exception being handled,
// and with none active it would end the process. A POSIX error number is kept, with 0 replaced by
// EIO; other exceptions become EIO.
[[noreturn]] void rethrowAsPOSIX(const char* what, unsigned block) {
    try {
        throw;
    } catch (const Pellix::POSIXException& e) {
        throw Pellix::POSIXException(std::string(what) + " block " + std::to_string(block) + ": " +
                                         e.what(),
                                     e.error() ? e.error() : EIO);
    } catch (const std::exception& e) {
        throw Pellix::POSIXException(
            std::string(what) + " block " + std::to_string(block) + ": " + e.what(), EIO);
    }
}

} // namespace

BlockStore::BlockStore(std::shared_ptr<Device::BlockDevice> device)
    : _device(std::move(device)), _blocks(0), _mapped(false), _failed(false) {
    if (!_device)
        throw Pellix::POSIXException("ProDOS::BlockStore: no device", EINVAL);
    _cache = Device::BlockCache::Create(_device);
    _blocks = _device->blocks();
    // A mapped cache is the image itself: a store into it is in the image at once.
    _mapped = dynamic_cast<Device::MappedBlockCache*>(_cache.get()) != nullptr;
}

BlockStore::~BlockStore() = default;

void BlockStore::read(unsigned block, void* buffer) {
    if (block >= _blocks)
        throw Pellix::POSIXException(
            "ProDOS: block " + std::to_string(block) + " past the end of the device", EIO);
    try {
        _cache->read(block, buffer);
    } catch (...) {
        rethrowAsPOSIX("ProDOS: cannot read", block);
    }
}

void BlockStore::write(unsigned block, const void* buffer) {
    if (_failed)
        throw Pellix::POSIXException("ProDOS: an earlier write failed; no more changes", EIO);
    // Tested outside the try block, so a bad block number is refused without latching the store.
    if (block >= _blocks)
        throw Pellix::POSIXException(
            "ProDOS: block " + std::to_string(block) + " past the end of the device", EIO);
    try {
        if (_mapped) {
            _cache->write(block, buffer);
        } else {
            // The whole block is overwritten in the cache's own memory, then released with a
            // commit so it does not wait for a later flush.
            void* data = _cache->acquire(block);
            std::memcpy(data, buffer, Device::kBlockSize);
            _cache->release(block, Device::BlockCache::kBlockCommitNow);
        }
    } catch (...) {
        // Set before the rethrow, which does not return.
        _failed = true;
        rethrowAsPOSIX("ProDOS: cannot write", block);
    }
}

void BlockStore::sync() {
    try {
        _cache->sync();
    } catch (...) {
        _failed = true;
        rethrowAsPOSIX("ProDOS: cannot sync after", 0);
    }
}

} // namespace ProDOS
