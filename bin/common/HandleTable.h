#ifndef PELLIX_BIN_COMMON_HANDLETABLE_H
#define PELLIX_BIN_COMMON_HANDLETABLE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Daemon {

// The open-file and open-directory handles the kernel holds, owned here rather than by the
// kernel: a release still queued when the volume is unmounted never comes, and those handles go
// with the process instead of leaking. Handle numbers are never reused, so a stray or late
// number finds nothing instead of another file. Safe for concurrent requests: a reader holds
// its handle's object while a release of it runs.
template <class T> class HandleTable {
public:
    uint64_t add(std::shared_ptr<T> handle) {
        std::lock_guard<std::mutex> lock(_mutex);
        const uint64_t fh = ++_last;
        _handles.emplace(fh, std::move(handle));
        return fh;
    }
    std::shared_ptr<T> find(uint64_t fh) const {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _handles.find(fh);
        return it == _handles.end() ? nullptr : it->second;
    }
    void remove(uint64_t fh) noexcept {
        std::shared_ptr<T> going;
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _handles.find(fh);
        if (it == _handles.end())
            return;
        going = std::move(it->second);
        _handles.erase(it);
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _handles.size();
    }

private:
    mutable std::mutex _mutex;
    uint64_t _last = 0;
    std::unordered_map<uint64_t, std::shared_ptr<T>> _handles;
};

} // namespace Daemon

#endif
