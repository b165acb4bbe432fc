#include "bin/common/KernelCache.h"

namespace Daemon {

KernelCache::~KernelCache() {
    stop();
}

void KernelCache::start(fuse_chan* channel) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_thread.joinable())
        return;
    _channel = channel;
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
    _channel = nullptr;
}

size_t KernelCache::NameHash::operator()(const NameView& n) const {
    return std::hash<std::string_view>{}(n.name) ^ (n.parent * 0x9E3779B97F4A7C15ull);
}

bool KernelCache::rememberEntry(uint64_t parent, std::string_view name, uint64_t node) {
    std::lock_guard<std::mutex> lock(_mutex);
    _nodes.insert(node);
    if (auto known = _entries.find(NameView{parent, name}); known != _entries.end()) {
        if (known->second == node)
            return _namesOf[node].size() == 1;
        forget(known);
    }
    Name entry{parent, std::string(name)};
    std::vector<Name>& names = _namesOf[node];
    names.push_back(entry);
    _entries.emplace(std::move(entry), node);
    return names.size() == 1;
}

void KernelCache::forget(Entries::iterator entry) {
    if (auto names = _namesOf.find(entry->second); names != _namesOf.end()) {
        std::vector<Name>& list = names->second;
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].parent == entry->first.parent && list[i].name == entry->first.name) {
                list[i] = std::move(list.back());
                list.pop_back();
                break;
            }
        }
        if (list.empty())
            _namesOf.erase(names);
    }
    _entries.erase(entry);
}

void KernelCache::rememberNode(uint64_t node) {
    std::lock_guard<std::mutex> lock(_mutex);
    _nodes.insert(node);
}

void KernelCache::dropAll() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (auto& [name, node] : _entries)
            _dropEntries.insert(name);
        _dropNodes.merge(_nodes);
        _entries.clear();
        _namesOf.clear();
        _nodes.clear();
    }
    _wake.notify_all();
}

void KernelCache::dropEntry(uint64_t parent, const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (auto known = _entries.find(NameView{parent, name}); known != _entries.end())
            forget(known);
        _dropEntries.insert(Name{parent, name});
    }
    _wake.notify_all();
}

void KernelCache::dropNames(uint64_t node) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto names = _namesOf.find(node);
        if (names == _namesOf.end())
            return;
        for (Name& name : names->second) {
            if (auto known = _entries.find(NameView{name.parent, name.name});
                known != _entries.end())
                _entries.erase(known);
            _dropEntries.insert(std::move(name));
        }
        _namesOf.erase(names);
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
        fuse_chan* channel = _channel;
        // A notification can wait in the kernel for a request that no thread will serve once the
        // daemon stops, so none is sent after the stop began. Failures are expected (the kernel
        // forgot the name or node already) and mean nothing.
        for (const auto& [parent, name] : entries) {
            if (_stopping)
                return;
            lock.unlock();
            fuse_lowlevel_notify_inval_entry(channel, parent, name.data(), name.size());
            lock.lock();
        }
        for (uint64_t node : nodes) {
            if (_stopping)
                return;
            lock.unlock();
            fuse_lowlevel_notify_inval_inode(channel, node, 0, 0);
            lock.lock();
        }
    }
}

} // namespace Daemon
