#include "bin/common/KernelCache.h"

namespace Daemon {

KernelCache::~KernelCache() {
    stop();
}

void KernelCache::start(FuseConnection& connection) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_thread.joinable())
        return;
    _connection = &connection;
    _stopping = false;
    _thread = std::thread([this] { run(); });
}

void KernelCache::stop() noexcept {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    if (_thread.joinable())
        _thread.join();
    _connection = nullptr;
}

size_t KernelCache::NameHash::operator()(const NameView& n) const {
    // Both overloads end here, so a Name and a NameView of the same pair hash alike, as lookup
    // without a copy requires.
    return std::hash<std::string_view>{}(n.name) ^ (n.parent * 0x9E3779B97F4A7C15ull);
}

void KernelCache::rememberEntry(uint64_t parent, std::string_view name, uint64_t node) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_entries.find(NameView{parent, name}) == _entries.end())
        _entries.insert(Name{parent, std::string(name)});
    // Done for a known name too, since it may now lead to another node.
    _nodes.insert(node);
}

void KernelCache::rememberNode(uint64_t node) {
    std::lock_guard<std::mutex> lock(_mutex);
    _nodes.insert(node);
}

void KernelCache::dropAll() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _dropEntries.merge(_entries);
        _dropNodes.merge(_nodes);
        // merge() leaves behind whatever was already pending, so the leftovers are cleared.
        _entries.clear();
        _nodes.clear();
    }
    _wake.notify_all();
}

void KernelCache::dropEntry(uint64_t parent, const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (auto known = _entries.find(NameView{parent, name}); known != _entries.end())
            _entries.erase(known);
        // Queued even if the name was never remembered.
        _dropEntries.insert(Name{parent, name});
    }
    _wake.notify_all();
}

void KernelCache::dropPages(uint64_t node) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _dropNodes.insert(node);
    }
    _wake.notify_all();
}

void KernelCache::run() {
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _wake.wait(lock, [&] { return _stopping || !_dropEntries.empty() || !_dropNodes.empty(); });
        if (_stopping)
            return;
        auto entries = std::move(_dropEntries);
        auto nodes = std::move(_dropNodes);
        _dropEntries.clear();
        _dropNodes.clear();
        FuseConnection* connection = _connection;
        // A notification can wait in the kernel for a request that no thread will serve once the
        // daemon stops, so none is sent after the stop began. Failures are expected (the kernel
        // forgot the name or node already) and mean nothing.
        for (const auto& [parent, name] : entries) {
            if (_stopping)
                return;
            lock.unlock();
            connection->invalidateEntry(parent, name.data(), name.size());
            lock.lock();
        }
        for (uint64_t node : nodes) {
            if (_stopping)
                return;
            lock.unlock();
            connection->invalidateNode(node);
            lock.lock();
        }
    }
}

} // namespace Daemon
