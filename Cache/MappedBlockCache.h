#ifndef PELLIX_CACHE_MAPPEDBLOCKCACHE_H
#define PELLIX_CACHE_MAPPEDBLOCKCACHE_H

#include "Cache/BlockCache.h"

namespace Device {

// For images whose blocks lie in order inside their mapping: the mapping is the cache.
class MappedBlockCache : public BlockCache {
public:
    static std::shared_ptr<BlockCache> Create(std::shared_ptr<BlockDevice> device, void* data);

    ~MappedBlockCache() override;

    void sync() override;
    void write(unsigned block, const void* buffer) override;
    void* acquire(unsigned block) override;
    void release(unsigned block, int flags) override;
    using BlockCache::release;
    void markDirty(unsigned block) override;
    void zeroBlock(unsigned block) override;

    void sync(unsigned block);

    MappedBlockCache(std::shared_ptr<BlockDevice> device, void* data);

private:
    unsigned char* _data;
    bool _dirty;
};

} // namespace Device

#endif
