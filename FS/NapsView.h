#ifndef PELLIX_FS_NAPSVIEW_H
#define PELLIX_FS_NAPSVIEW_H

#include "FS/Volume.h"

#include <map>
#include <mutex>
#include <vector>

namespace FS {

// A volume shown with its file types in the names, as the main Apple II archivers and disk tools
// keep them on host file systems: every file that has a ProDOS type is listed as NAME#ttaaaa
// (file type as two, aux type as four lower-case hex digits), a file with a resource fork also as
// NAME#ttaaaar, a second file that reads as the fork, directories without a suffix. In NAME, '/'
// and NUL (which no host name can hold) and '%' are written as %xx. Copying such a tree off the
// mount keeps every type and fork, whatever the host file system keeps of attributes.
//
// Over a volume that can change, the view works both ways: it hands every change to that volume
// with the names as they were asked for (%xx written back as the character), and that volume
// takes names with these suffixes (creating NAME#ttaaaa makes NAME with those types, and
// NAME#ttaaaar its resource fork; removing NAME#ttaaaar removes only the fork; a rename to
// another suffix changes the types). A name is then looked up as that volume looks it up, so a
// plain NAME finds the file whatever its types, as it was created under it. Forks are that
// volume's own fork nodes, which it reads and writes.
class NapsView : public Volume {
public:
    explicit NapsView(std::unique_ptr<Volume> inner);

    std::string name() const override { return _inner->name(); }
    NodeInfo info(NodeId id) override;
    std::shared_ptr<const Directory> directory(NodeId id) override;
    std::optional<NodeInfo> lookup(NodeId parent, std::string_view name) override;
    std::unique_ptr<OpenFile> open(NodeId id) override;
    std::vector<std::string> attributeNames(NodeId id) override;
    std::optional<uint64_t> attribute(NodeId id, std::string_view name,
                                      std::string* value) override;
    VolumeStats stats() override { return _inner->stats(); }
    void refresh() override;

    bool writable() const override { return _inner->writable(); }
    NodeInfo create(NodeId parent, std::string_view name, unsigned permissions) override;
    NodeInfo mkdir(NodeId parent, std::string_view name, unsigned permissions) override;
    void unlink(NodeId parent, std::string_view name) override;
    void rmdir(NodeId parent, std::string_view name) override;
    // A target whose name the volume holds under other types is another file than the one
    // named, and is not replaced (EEXIST).
    void rename(NodeId parent, std::string_view name, NodeId newParent,
                std::string_view newName) override;
    NodeInfo setAttributes(NodeId id, const NodeChanges& changes) override;
    void setAttribute(NodeId id, std::string_view name, std::string_view value, int flags) override;
    void removeAttribute(NodeId id, std::string_view name) override;
    void sync() override { _inner->sync(); }
    void watchNames(NameGone gone) override { _gone = std::move(gone); }

    // NAME with the characters a host name cannot hold, and '%', written as %xx.
    static std::string Escaped(std::string_view name);
    // The other way: every %xx of two hex digits as the byte it stands for.
    static std::string Unescaped(std::string_view name);
    // NAME without a type suffix #ttaaaa or #ttaaaar, if it has one.
    static std::string_view Unsuffixed(std::string_view name);

    static constexpr const char* kResourceFork = "prodos.ResourceFork";

private:
    // A name a lookup or a change answered with a file, which the kernel may now hold.
    struct Answered {
        NodeId parent;
        std::string name;
        NodeId id;
    };

    // After a change: the listings are built afresh.
    void changed();
    void remember(NodeId parent, std::string_view name, NodeId id);
    // Tells the server every name answered for the files `ids` that no longer finds the node
    // it found, and forgets it.
    void namesGone(std::initializer_list<NodeId> ids);

    std::unique_ptr<Volume> _inner;
    NameGone _gone;
    // Held for each change, so that what a change checked first is still so when it is made.
    std::mutex _changing;
    std::mutex _mutex;        // the listings and the names answered
    uint64_t _generation = 0; // counts changes, so that a listing built across one is not kept
    std::map<NodeId, std::shared_ptr<const Directory>> _directories;
    std::map<NodeId, std::vector<Answered>> _answered; // by file id, the fork bit cleared
};

} // namespace FS

#endif
