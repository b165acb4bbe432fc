#ifndef PELLIX_BIN_COMMON_KERNELCACHE_H
#define PELLIX_BIN_COMMON_KERNELCACHE_H

#include "bin/common/FuseConnection.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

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

    // Between these two the kernel can be told through `connection`.
    void start(FuseConnection& connection);
    void stop() noexcept;

    // A name the kernel looked up, and the node it found.
    void rememberEntry(uint64_t parent, std::string_view name, uint64_t node);
    void rememberNode(uint64_t node);
    // Makes the kernel drop everything remembered, soon, in the background.
    void dropAll();
    // Makes the kernel drop the one name, soon, in the background.
    void dropEntry(uint64_t parent, const std::string& name);
    // Makes the kernel drop the pages and attributes it keeps of `node`, soon, in the
    // background, whether or not they were remembered: a change failed, and the pages may hold
    // bytes the image does not.
    void dropPages(uint64_t node);

private:
    // Every lookup is remembered: a name already known is found without a copy of it.
    struct Name {
        uint64_t parent;
        std::string name;
    };
    struct NameView {
        uint64_t parent;
        std::string_view name;
    };
    struct NameHash {
        using is_transparent = void;
        size_t operator()(const NameView& n) const;
        size_t operator()(const Name& n) const { return (*this)(NameView{n.parent, n.name}); }
    };
    struct NameEqual {
        using is_transparent = void;
        static NameView view(const Name& n) { return {n.parent, n.name}; }
        static NameView view(const NameView& n) { return n; }
        template <class A, class B> bool operator()(const A& a, const B& b) const {
            return view(a).parent == view(b).parent && view(a).name == view(b).name;
        }
    };
    using Names = std::unordered_set<Name, NameHash, NameEqual>;

    void run();

    std::mutex _mutex;
    std::condition_variable _wake;
    FuseConnection* _connection = nullptr;
    bool _stopping = false;
    Names _entries;
    std::unordered_set<uint64_t> _nodes;
    Names _dropEntries;
    std::unordered_set<uint64_t> _dropNodes;
    std::thread _thread;
};

} // namespace Daemon

#endif
