#ifndef PELLIX_CACHE_CONCRETEBLOCKCACHE_H
#define PELLIX_CACHE_CONCRETEBLOCKCACHE_H

#include "Cache/BlockCache.h"

#include <memory>
#include <vector>

namespace Device {

// A pool of block buffers over any device: found through a small hash table, reference
// counted while held, and reused least recently released first. Changed blocks reach the
// device when their buffer is reused, on sync, or when the cache goes.
class ConcreteBlockCache : public BlockCache {
public:
    static constexpr unsigned kHashSize = 23;
    static constexpr unsigned kMinimumSize = 16;

    static std::shared_ptr<BlockCache> Create(std::shared_ptr<BlockDevice> device, unsigned size);

    ConcreteBlockCache(std::shared_ptr<BlockDevice> device, unsigned size);
    ~ConcreteBlockCache() override;

    void sync() override;
    void write(unsigned block, const void* buffer) override;
    void* acquire(unsigned block) override;
    void release(unsigned block, int flags) override;
    using BlockCache::release;
    void markDirty(unsigned block) override;

    // How many buffers the pool holds; it only grows.
    unsigned size() const { return static_cast<unsigned>(_entries.size()); }

private:
    struct Entry {
        unsigned block = 0;
        int count = 0;
        bool dirty = false;
        bool blank = true;
        Entry* next = nullptr;
        Entry* prev = nullptr;
        Entry* nextHash = nullptr;
        unsigned char buffer[512] = {};
    };

    static unsigned hashFunction(unsigned block) { return block % kHashSize; }

    Entry* findEntry(unsigned block) const;
    void addEntry(Entry* entry);
    void removeEntry(Entry* entry);
    Entry* newEntry(unsigned block);
    void incrementCount(Entry* entry);
    void decrementCount(Entry* entry);
    void setFirst(Entry* entry);
    void setLast(Entry* entry);
    void unlink(Entry* entry);
    void forget(Entry* entry);
    void refuseChange(Entry* entry, const char* operation);

    std::vector<std::unique_ptr<Entry>> _entries;
    Entry* _hashTable[kHashSize] = {};
    Entry* _first = nullptr;
    Entry* _last = nullptr;
};

} // namespace Device

#endif
