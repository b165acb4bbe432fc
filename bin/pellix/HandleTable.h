#ifndef PELLIX_BIN_PELLIX_HANDLETABLE_H
#define PELLIX_BIN_PELLIX_HANDLETABLE_H

#include <cstdint>
#include <memory>
#include <unordered_map>

// The open-file or open-directory handles the kernel holds, owned here rather than by the
// kernel: a release still queued when the volume is unmounted never comes, and those handles go
// with the process instead of leaking. A handle number the table never gave finds nothing.
template <class T> class HandleTable {
public:
    uint64_t add(std::unique_ptr<T> handle) {
        T* raw = handle.get();
        _handles.emplace(raw, std::move(handle));
        return reinterpret_cast<uintptr_t>(raw);
    }
    T* find(uint64_t fh) const {
        auto it = _handles.find(key(fh));
        return it == _handles.end() ? nullptr : it->second.get();
    }
    void remove(uint64_t fh) { _handles.erase(key(fh)); }

private:
    static T* key(uint64_t fh) { return reinterpret_cast<T*>(static_cast<uintptr_t>(fh)); }

    std::unordered_map<T*, std::unique_ptr<T>> _handles;
};

#endif
