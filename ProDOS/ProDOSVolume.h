#ifndef PELLIX_PRODOS_PRODOSVOLUME_H
#define PELLIX_PRODOS_PRODOSVOLUME_H

#include "FS/Volume.h"
#include "ProDOS/EntryAttributes.h"
#include "ProDOS/FileEntry.h"
#include "ProDOS/VolumeEntry.h"

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace Device {
class BlockDevice;
}

namespace ProDOS {

class Disk;

// A ProDOS volume, read-only, as a tree of nodes. A node is named by the disk address of its
// directory entry (block * 512 + offset), the root by FS::kRootId; subdirectories are
// directories, files regular files (a forked file shows its data fork). The file type, aux type,
// resource fork, Finder information, a text encoding and a MIME type are extended attributes.
//
// Each directory is listed once and kept, so that lookups cost the same in a directory of 5 or
// 5,000 entries; the entries a listing decoded, and what a stat of each shows, are kept with it,
// so that a stat, an attribute or an open of a listed node reads nothing again. Only these caches
// take a lock; reads of file data go straight to the disk.
//
// A volume whose header cannot be read is still made: its name is then empty, and requests of
// the root fail with EIO. After refresh() everything is read from the disk afresh.
class ProDOSVolume : public FS::Volume {
public:
    explicit ProDOSVolume(std::shared_ptr<Device::BlockDevice> device);
    ~ProDOSVolume() override;

    std::string name() const override;
    FS::NodeInfo info(FS::NodeId id) override;
    std::shared_ptr<const FS::Directory> directory(FS::NodeId id) override;
    std::optional<FS::NodeInfo> lookup(FS::NodeId parent, std::string_view name) override;
    std::unique_ptr<FS::OpenFile> open(FS::NodeId id) override;
    std::vector<std::string> attributeNames(FS::NodeId id) override;
    std::optional<uint64_t> attribute(FS::NodeId id, std::string_view name,
                                      std::string* value) override;
    FS::VolumeStats stats() override;
    void refresh() override;

    const std::shared_ptr<Disk>& disk() const { return _disk; }

    // The names of the attributes, in the order they are listed.
    static constexpr const char* kFileTypeAttribute = EntryAttributes::kFileType;
    static constexpr const char* kAuxTypeAttribute = EntryAttributes::kAuxType;
    static constexpr const char* kResourceForkAttribute = EntryAttributes::kResourceFork;
    static constexpr const char* kFinderInfoAttribute = EntryAttributes::kFinderInfo;
    static constexpr const char* kTextEncodingAttribute = EntryAttributes::kTextEncoding;
    static constexpr const char* kCharsetAttribute = EntryAttributes::kCharset;
    static constexpr const char* kMimeTypeAttribute = EntryAttributes::kMimeType;

private:
    // The entry `id` names, as stored (as a listing decoded it, when one did); EIO when no entry
    // can be there.
    FileEntry entry(FS::NodeId id);
    // What describe() gives for the node, worked out once per refresh.
    std::optional<FS::NodeInfo> described(FS::NodeId id, const FileEntry& entry);
    // What a stat of the entry shows; nothing when the entry stands for no file or directory
    // the disk can give (a lookup then finds nothing, a stat fails).
    std::optional<FS::NodeInfo> describe(FS::NodeId id, FileEntry entry);
    // The blocks of the directory whose chain starts at `first`, counted once and kept.
    uint64_t directoryBlocks(unsigned first);

    // A directory as listed, with its entries as decoded for the listing (by position), so that
    // a lookup decodes nothing again.
    struct Listing {
        FS::Directory directory;
        std::vector<FileEntry> entries;
    };
    std::shared_ptr<const Listing> listing(FS::NodeId id);

    // The volume directory's header as the disk holds it now, or nothing when it is damaged.
    std::optional<VolumeEntry> readHeader();
    std::optional<VolumeEntry> header();

    std::shared_ptr<Disk> _disk;

    mutable std::mutex _lock;
    // Read again on refresh, so that the root and statfs show the image as it is.
    std::optional<VolumeEntry> _header;
    // Listings by node; null for a directory whose chain cannot be walked to its end.
    std::unordered_map<FS::NodeId, std::shared_ptr<const Listing>> _listings;
    std::unordered_map<unsigned, uint64_t> _directoryBlocks;
    // The entries of every listing made, by node, and what a stat of a node shows (nothing for
    // an entry that stands for no file or directory).
    std::unordered_map<FS::NodeId, FileEntry> _entries;
    std::unordered_map<FS::NodeId, std::optional<FS::NodeInfo>> _described;
    // Counts the refreshes: what was read from the disk before one is not kept after it.
    uint64_t _generation = 0;
};

} // namespace ProDOS

#endif
