/*
 * Sets the contract for block access: acquire lends a pointer to a block's bytes, the borrower
 * works on them in place, and release ends the loan and tells whether they changed. The copying
 * calls have defaults that a cache may replace.
 */
#ifndef PELLIX_CACHE_BLOCKCACHE_H
#define PELLIX_CACHE_BLOCKCACHE_H

#include <memory>

namespace Device {

class BlockDevice;

// Borrowed, dirty-tracked access to a device's 512-byte blocks.
class BlockCache {
public:
    enum ReleaseFlags { kBlockDirty = 1, kBlockCommitNow = 2 };

    virtual ~BlockCache();

    virtual void sync() = 0;
    virtual void write(unsigned block, const void* buffer);
    virtual void read(unsigned block, void* buffer);
    // `count` blocks from `first`, one after another into `buffer`.
    virtual void read(unsigned first, unsigned count, void* buffer);
    virtual void* acquire(unsigned block) = 0;
    virtual void release(unsigned block, int flags) = 0;
    virtual void markDirty(unsigned block) = 0;
    virtual void zeroBlock(unsigned block);

    // An int or a ReleaseFlags value picks the virtual overload, a bool this one. A subclass that
    // overrides release hides this one unless it adds a using declaration.
    void release(unsigned block, bool dirty) { release(block, dirty ? kBlockDirty : 0); }
    unsigned blocks() const { return _blocks; }
    bool readOnly() const { return _readOnly; }
    BlockDevice* device() const { return _device.get(); }

    static std::shared_ptr<BlockCache> Create(std::shared_ptr<BlockDevice> device);

protected:
    explicit BlockCache(std::shared_ptr<BlockDevice> device);

    std::shared_ptr<BlockDevice> _device;
    unsigned _blocks;
    bool _readOnly;
};

} // namespace Device

#endif
