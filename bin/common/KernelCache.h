#ifndef PELLIX_BIN_COMMON_KERNELCACHE_H
#define PELLIX_BIN_COMMON_KERNELCACHE_H

#define FUSE_USE_VERSION 26
#include <fuse_lowlevel.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

    // A name the kernel looked up, and the node it found; true when it is the node's one name
    // remembered. The kernel may keep only one name of a node for a while: a change made
    // through another cannot make it drop that one before the change is answered.
    bool rememberEntry(uint64_t parent, std::string_view name, uint64_t node);
    void rememberNode(uint64_t node);
    // Makes the kernel drop everything remembered, soon, in the background.
    void dropAll();
    // Makes the kernel drop the one name, soon, in the background.
    void dropEntry(uint64_t parent, const std::string& name);
    // Makes the kernel drop every name it was given for `node` (its other letter cases and
    // typed names too), soon, in the background: the node was removed, renamed or replaced
    // through one of them, and the others would still lead to it.
    void dropNames(uint64_t node);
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
    // Each name remembered, and the node it led to.
    using Entries = std::unordered_map<Name, uint64_t, NameHash, NameEqual>;

    void run();
    // Under the mutex: the name is no longer remembered, nor among its node's names.
    void forget(Entries::iterator entry);

    std::mutex _mutex;
    std::condition_variable _wake;
    fuse_chan* _channel = nullptr;
    bool _stopping = false;
    Entries _entries;
    std::unordered_map<uint64_t, std::vector<Name>> _namesOf; // of each node, as in _entries
    std::unordered_set<uint64_t> _nodes;
    Names _dropEntries;
    std::unordered_set<uint64_t> _dropNodes;
    std::thread _thread;
};

} // namespace Daemon

#endif
