#ifndef PELLIX_PRODOS_BLOCKSTORE_H
#define PELLIX_PRODOS_BLOCKSTORE_H

#include <memory>

namespace Device {
class BlockCache;
class BlockDevice;
} // namespace Device

namespace ProDOS {

// The change engine's one way to the blocks: reads and writes through the device's block
// cache, with every write in the image before write() returns, so that the order of writes
// is the order in which they survive a killed process. The first write the device refuses
// latches the store: every later write fails with EIO, because the engine's picture of the
// volume may no longer be what the image holds.
class BlockStore {
public:
    explicit BlockStore(std::shared_ptr<Device::BlockDevice> device);
    ~BlockStore();
    BlockStore(const BlockStore&) = delete;
    BlockStore& operator=(const BlockStore&) = delete;

    unsigned blocks() const { return _blocks; }
    // Both throw a POSIXException: EIO for a block past the device or a device failure.
    void read(unsigned block, void* buffer);
    void write(unsigned block, const void* buffer);
    // Everything written so far made durable: the cache flushed, the image synced.
    void sync();
    bool failed() const { return _failed; }
    Device::BlockDevice& device() const { return *_device; }

private:
    std::shared_ptr<Device::BlockDevice> _device;
    std::shared_ptr<Device::BlockCache> _cache;
    unsigned _blocks;
    bool _mapped;
    bool _failed;
};

} // namespace ProDOS

#endif
