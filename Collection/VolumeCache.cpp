#include "Collection/VolumeCache.h"

#include <vector>

namespace Collection {

std::shared_ptr<FS::Volume> VolumeCache::find(uint64_t key) {
    std::lock_guard<std::mutex> lock(_mutex);
    auto at = _byKey.find(key);
    if (at == _byKey.end())
        return nullptr;
    _order.splice(_order.begin(), _order, at->second);
    return at->second->volume;
}

void VolumeCache::insert(uint64_t key, std::shared_ptr<FS::Volume> volume, uint64_t bytes) {
    // Closed outside the lock: a volume's destructor may take its time.
    std::vector<std::shared_ptr<FS::Volume>> closed;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (auto at = _byKey.find(key); at != _byKey.end()) {
            closed.push_back(at->second->volume);
            drop(at->second);
        }
        _order.push_front(Kept{key, std::move(volume), bytes});
        _byKey[key] = _order.begin();
        _bytes += bytes;
        // From the least recently used; the one just kept stays whatever it holds.
        for (auto at = std::prev(_order.end()); at != _order.begin();) {
            if (_order.size() <= _limits.volumes && _bytes <= _limits.bytes)
                break;
            auto before = std::prev(at);
            if (at->volume.use_count() == 1) {
                closed.push_back(at->volume);
                drop(at);
            }
            at = before;
        }
    }
}

void VolumeCache::erase(uint64_t key) {
    std::shared_ptr<FS::Volume> closed;
    std::lock_guard<std::mutex> lock(_mutex);
    if (auto at = _byKey.find(key); at != _byKey.end()) {
        closed = at->second->volume;
        drop(at->second);
    }
}

void VolumeCache::drop(std::list<Kept>::iterator at) {
    _bytes -= at->bytes;
    _byKey.erase(at->key);
    _order.erase(at);
}

size_t VolumeCache::size() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _order.size();
}

uint64_t VolumeCache::bytes() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _bytes;
}

} // namespace Collection
