#ifndef PELLIX_COLLECTION_COLLECTIONVOLUME_H
#define PELLIX_COLLECTION_COLLECTIONVOLUME_H

#include "Collection/ImageOpener.h"
#include "Collection/VolumeCache.h"
#include "FS/Volume.h"

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace Collection {

// A directory tree of the host served read-only, every disk image in it a directory holding its
// volume (a layout of several, its served volumes as directories "1", "2", ... by partition
// number), every other file as it is. An image that cannot be served is shown as its file, with
// why in the attribute kReasonAttribute.
//
// Nothing of an image is read before a lookup reaches it: a listing shows the files whose names
// an image goes by as directories, from their names and the host's stat alone (one found since
// to hold no volume is then a file). A lookup opens the image, and what it held is kept as long
// as the file's size, time and identity stay; one changed is opened afresh at its next lookup.
// Open volumes are kept in a VolumeCache; one closed is opened again when next asked for, its
// nodes numbered as before.
//
// Node ids: the host's files, directories and the partition directories of layouts are numbered
// from 1 in the order they were first seen, by path, for the life of the volume. The nodes of
// the n-th volume opened (n from 1) are n << kInnerBits | the engine's id, the fork bit kept
// where it is, and the engine's root is the host node of the image or partition: ids of two
// volumes never meet, nor those of one volume closed and opened again.
class CollectionVolume : public FS::Volume {
public:
    // Throws a POSIXException when `directory` is no directory that can be listed.
    CollectionVolume(std::string directory, VolumeCache::Limits limits);
    ~CollectionVolume() override;

    std::string name() const override;
    FS::NodeInfo info(FS::NodeId id) override;
    std::shared_ptr<const FS::Directory> directory(FS::NodeId id) override;
    std::optional<FS::NodeInfo> lookup(FS::NodeId parent, std::string_view name) override;
    std::unique_ptr<FS::OpenFile> open(FS::NodeId id) override;
    std::vector<std::string> attributeNames(FS::NodeId id) override;
    std::optional<uint64_t> attribute(FS::NodeId id, std::string_view name,
                                      std::string* value) override;
    FS::VolumeStats stats() override;

    const VolumeCache& cache() const { return _cache; }

    static constexpr const char* kReasonAttribute = "user.pellix.error";
    static constexpr unsigned kInnerBits = 40;

private:
    enum class HostKind { Directory, File, Image, Partition };

    // What a file's stat showed when it was opened, to tell it changed.
    struct Seen {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        timespec modified{};
        bool operator==(const Seen& o) const {
            return device == o.device && inode == o.inode && size == o.size &&
                   modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
        }
    };

    struct HostNode {
        std::string path; // from the top, "" for it
        HostKind kind = HostKind::File;
        unsigned partition = 0; // a Partition's number
        FS::NodeId image = 0;   // a Partition's image node
        // An image's, once opened: what it held, at which state of its file.
        bool opened = false;
        Seen seen;
        ImageOpener::Kind holds = ImageOpener::Kind::Plain;
        std::string reason;
        std::vector<unsigned> partitions;
        uint32_t mount = 0; // the volume number of an image or partition holding one volume
    };

    // The node of `path`, made when new.
    FS::NodeId nodeFor(const std::string& path, HostKind kind, FS::NodeId image = 0,
                       unsigned partition = 0);
    HostNode hostNode(FS::NodeId id);
    std::string hostPath(const HostNode& node) const;
    // Opens the image `id` when it was not, or changed since; its node as it now is.
    HostNode examine(FS::NodeId id);
    // The volume number of `id` (an image of one volume or a partition), made when new.
    uint32_t mountOf(FS::NodeId id);
    // The open volume `mount`, opened again when it was closed (EIO when it cannot be).
    std::shared_ptr<FS::Volume> volume(uint32_t mount);

    // Where a node lies: a volume and the engine's id, or a host node (mount 0).
    struct Place {
        uint32_t mount = 0;
        FS::NodeId inner = 0;
    };
    Place place(FS::NodeId id);
    FS::NodeId outer(uint32_t mount, FS::NodeId inner);
    FS::NodeInfo outerInfo(uint32_t mount, FS::NodeInfo info);
    FS::NodeInfo hostInfo(FS::NodeId id, const HostNode& node);
    std::shared_ptr<const FS::Directory> listHost(const HostNode& node);
    // Whether `folder` is the host folder at `parent` (a path below the top) or one above it.
    bool leadsBack(const std::string& parent, const struct stat& folder) const;

    const std::string _top;
    VolumeCache _cache;
    std::mutex _mutex;            // the nodes and the volume numbers
    std::vector<HostNode> _nodes; // by id - 1
    std::map<std::string, FS::NodeId> _byPath;
    struct Mount {
        FS::NodeId anchor; // the host node standing for the volume's root
    };
    std::vector<Mount> _mounts; // by number - 1
    std::mutex _opening;        // one image opened at a time: none opened twice
};

} // namespace Collection

#endif
