#ifndef PELLIX_BIN_COMMON_KERNELCACHE_H
#define PELLIX_BIN_COMMON_KERNELCACHE_H

#define FUSE_USE_VERSION 26
#include <fuse_lowlevel.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace Daemon {

// What the kernel may hold of the volume (the names it looked up, the nodes it has attributes
// and pages of), and the one way to make it drop them all when the image changed. The kernel is
// told from a thread of its own: told from inside a request, it could wait for that request.
class KernelCache {
public:
    KernelCache() = default;
    ~KernelCache();
    KernelCache(const KernelCache&) = delete;
    KernelCache& operator=(const KernelCache&) = delete;

    // Between these two the kernel can be told through `channel`.
    void start(fuse_chan* channel);
    void stop() noexcept;

    void rememberEntry(uint64_t parent, const std::string& name);
    void rememberNode(uint64_t node);
    // Makes the kernel drop everything remembered, soon, in the background.
    void dropAll();
    // Makes the kernel drop the one name, soon, in the background.
    void dropEntry(uint64_t parent, const std::string& name);

private:
    void run();

    std::mutex _mutex;
    std::condition_variable _wake;
    fuse_chan* _channel = nullptr;
    bool _stopping = false;
    std::set<std::pair<uint64_t, std::string>> _entries;
    std::set<uint64_t> _nodes;
    std::set<std::pair<uint64_t, std::string>> _dropEntries;
    std::set<uint64_t> _dropNodes;
    std::thread _thread;
};

} // namespace Daemon

#endif
