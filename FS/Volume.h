#ifndef PELLIX_FS_VOLUME_H
#define PELLIX_FS_VOLUME_H

#include "FS/Directory.h"
#include "FS/Node.h"
#include "FS/OpenFile.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace FS {

// A volume of any file system as a tree of nodes, for a server that knows none of them. Every
// format decision is made behind this interface: which entries a directory shows and under what
// names, what a file reads as, which extended attributes it carries.
//
// Failures are exceptions: a `Pellix::POSIXException` carries the errno a caller should see
// (ENOENT for a node that is not there, ENOTDIR, EISDIR, EIO for a structure the disk cannot
// give, ...); any other exception stands for EIO. Every member may be called from several
// threads at once: each volume guards its own state.
class Volume {
public:
    virtual ~Volume();

    // The volume's name as stored (raw bytes, possibly empty).
    virtual std::string name() const = 0;

    virtual NodeInfo info(NodeId id) = 0;
    // The directory `id` is, listed and ready for lookups; ENOTDIR for a file.
    virtual std::shared_ptr<const Directory> directory(NodeId id) = 0;
    // The child of `parent` shown as `name`, or nothing.
    virtual std::optional<NodeInfo> lookup(NodeId parent, std::string_view name);
    // EISDIR for a directory.
    virtual std::unique_ptr<OpenFile> open(NodeId id) = 0;

    // The names of the node's extended attributes, in the order they are listed.
    virtual std::vector<std::string> attributeNames(NodeId id) = 0;
    // The length of the attribute `name` of the node, nothing when it has none; with `value`,
    // also its bytes, whole.
    virtual std::optional<uint64_t> attribute(NodeId id, std::string_view name,
                                              std::string* value) = 0;

    virtual VolumeStats stats() = 0;

    // The image changed under the volume: whatever was decoded from it before is dropped, and
    // the next request reads the disk afresh.
    virtual void refresh() {}

    // Changes. A volume that cannot change answers every one with EROFS, and all of them check
    // everything before they change anything: a refused change leaves the volume as it was.
    virtual bool writable() const { return false; }
    // A new, empty file or directory named `name` in `parent`; EEXIST when the name is taken,
    // EINVAL or ENAMETOOLONG for a name the file system cannot hold (never stored changed).
    virtual NodeInfo create(NodeId parent, std::string_view name, unsigned permissions);
    virtual NodeInfo mkdir(NodeId parent, std::string_view name, unsigned permissions);
    virtual void unlink(NodeId parent, std::string_view name);
    virtual void rmdir(NodeId parent, std::string_view name);
    // As POSIX rename: a target that exists is replaced.
    virtual void rename(NodeId parent, std::string_view name, NodeId newParent,
                        std::string_view newName);
    virtual NodeInfo setAttributes(NodeId id, const NodeChanges& changes);
    // XATTR_CREATE and XATTR_REPLACE of `flags` are honoured.
    virtual void setAttribute(NodeId id, std::string_view name, std::string_view value, int flags);
    virtual void removeAttribute(NodeId id, std::string_view name);
    // Everything changed so far made durable.
    virtual void sync() {}

    // Names that a change made a volume stop answering to without the change naming them (a
    // view that puts file types into names shows a file under another name once its type
    // changed): the server is told each one, from inside the request that changed it, so that
    // the kernel forgets it.
    using NameGone = std::function<void(NodeId parent, const std::string& name)>;
    virtual void watchNames(NameGone) {}
};

// The attribute `name` of the node as a little-endian number of `length` bytes (a ProDOS file
// type, an aux type, a Pascal file kind), or nothing when the node has no such attribute of that
// length.
std::optional<unsigned> NumberAttribute(Volume& volume, NodeId id, const char* name, size_t length);

} // namespace FS

#endif
