#ifndef PELLIX_COLLECTION_VOLUMECACHE_H
#define PELLIX_COLLECTION_VOLUMECACHE_H

#include "FS/Volume.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Collection {

// The volumes of a collection that are open, the least recently used first to go once there are
// more than `volumes` of them or they hold more than `bytes` of memory. A volume someone holds
// (an open file, a request in progress) is never closed: the limits are then exceeded until it
// is let go, and the next insert closes it.
class VolumeCache {
public:
    struct Limits {
        size_t volumes = 64;
        uint64_t bytes = uint64_t(128) << 20;
    };

    explicit VolumeCache(Limits limits) : _limits(limits) {}

    // The volume kept under `key`, now the most recently used; null when none is.
    std::shared_ptr<FS::Volume> find(uint64_t key);
    // Keeps `volume` under `key` (replacing what was kept there), then closes what the limits
    // ask for.
    void insert(uint64_t key, std::shared_ptr<FS::Volume> volume, uint64_t bytes);
    void erase(uint64_t key);

    size_t size() const;
    uint64_t bytes() const;
    const Limits& limits() const { return _limits; }

private:
    struct Kept {
        uint64_t key;
        std::shared_ptr<FS::Volume> volume;
        uint64_t bytes;
    };

    void drop(std::list<Kept>::iterator at);

    const Limits _limits;
    mutable std::mutex _mutex;
    std::list<Kept> _order; // the most recently used first
    std::unordered_map<uint64_t, std::list<Kept>::iterator> _byKey;
    uint64_t _bytes = 0;
};

} // namespace Collection

#endif
