#ifndef PELLIX_CACHE_MAPPEDBLOCKCACHE_H
#define PELLIX_CACHE_MAPPEDBLOCKCACHE_H

#include "Cache/BlockCache.h"

#include <cstddef>
#include <cstdint>

namespace Device {

// For images whose blocks lie in order inside their mapping: the mapping is the cache. `read`,
// `write` and `zeroBlock` copy through `MappedMemory`, so a block the image file no longer holds
// answers EIO. `acquire` hands out the mapping itself: a load or store through that pointer
// ends the process when the file has shrunk, so no code that serves a volume may use it.
class MappedBlockCache : public BlockCache {
public:
    static std::shared_ptr<BlockCache> Create(std::shared_ptr<BlockDevice> device, void* data);

    ~MappedBlockCache() override;

    void sync() override;
    void read(unsigned block, void* buffer) override;
    // One guarded copy for the whole run.
    void read(unsigned first, unsigned count, void* buffer) override;
    void write(unsigned block, const void* buffer) override;
    void* acquire(unsigned block) override;
    void release(unsigned block, int flags) override;
    using BlockCache::release;
    void markDirty(unsigned block) override;
    void zeroBlock(unsigned block) override;

    void sync(unsigned block);

    // The start of each memory page that holds the block (a block spans at most two pages);
    // returns how many there are.
    static unsigned SyncPages(const void* data, unsigned block, size_t pageSize,
                              uintptr_t pages[2]);

    MappedBlockCache(std::shared_ptr<BlockDevice> device, void* data);

private:
    unsigned char* _data;
    bool _dirty;
};

} // namespace Device

#endif
