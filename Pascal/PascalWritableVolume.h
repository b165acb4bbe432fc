#ifndef PELLIX_PASCAL_PASCALWRITABLEVOLUME_H
#define PELLIX_PASCAL_PASCALWRITABLEVOLUME_H

#include "FS/Volume.h"

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Device {
class BlockDevice;
}

namespace Pascal {

class FileEntry;
class VolumeEntry;

// A Pascal volume that can change, as the one flat directory PascalVolume shows (the same
// names, sizes, dates and attributes), over the change engine.
//
// Node numbers are the engine's: 2, 3, ... in directory order when the volume is loaded, a fresh
// one for each file made, never given again while the volume is served. A text file (kind 3)
// reads and is written as plain text with LF line ends; every write of it stores the whole text
// again in the Pascal page format (only the blocks that change are written). A name gets its
// kind from its suffix (.TEXT text, .CODE code, otherwise data); pascal.fileKind changes it.
// Names are stored upper-cased, as the p-System keeps them, and found in any letter case.
//
// A file removed or replaced while open keeps what it held for the descriptors already open,
// in memory; its blocks are free at once, since no entry names them.
class PascalWritableVolume : public FS::Volume {
public:
    // Throws a POSIXException with EROFS when the volume cannot be changed (a read-only device,
    // or a volume its check finds unsound), saying why.
    explicit PascalWritableVolume(std::shared_ptr<Device::BlockDevice> device);
    ~PascalWritableVolume() override;

    std::string name() const override { return _name; }
    FS::NodeInfo info(FS::NodeId id) override;
    std::shared_ptr<const FS::Directory> directory(FS::NodeId id) override;
    std::unique_ptr<FS::OpenFile> open(FS::NodeId id) override;
    std::vector<std::string> attributeNames(FS::NodeId id) override;
    std::optional<uint64_t> attribute(FS::NodeId id, std::string_view name,
                                      std::string* value) override;
    FS::VolumeStats stats() override;

    bool writable() const override { return true; }
    FS::NodeInfo create(FS::NodeId parent, std::string_view name, unsigned permissions) override;
    FS::NodeInfo mkdir(FS::NodeId parent, std::string_view name, unsigned permissions) override;
    void unlink(FS::NodeId parent, std::string_view name) override;
    void rmdir(FS::NodeId parent, std::string_view name) override;
    void rename(FS::NodeId parent, std::string_view name, FS::NodeId newParent,
                std::string_view newName) override;
    FS::NodeInfo setAttributes(FS::NodeId id, const FS::NodeChanges& changes) override;
    void setAttribute(FS::NodeId id, std::string_view name, std::string_view value,
                      int flags) override;
    void removeAttribute(FS::NodeId id, std::string_view name) override;
    void sync() override;

    // The kind a new file of that name gets.
    static unsigned KindFor(std::string_view name);

    // For the open files.
    size_t read(FS::NodeId id, uint64_t offset, void* buffer, size_t size);
    size_t write(FS::NodeId id, uint64_t offset, const void* data, size_t size);
    uint64_t size(FS::NodeId id);
    void closed(FS::NodeId id) noexcept;

private:
    // What a file removed while open still holds.
    struct Detached {
        unsigned kind = 0;
        std::string bytes;
        time_t modified = 0;
    };

    // Under _lock.
    std::shared_ptr<FileEntry> fileOf(FS::NodeId id) const;
    std::shared_ptr<FileEntry> named(std::string_view name) const;
    void checkRoot(FS::NodeId parent) const;
    FS::NodeInfo describe(FileEntry& file);
    FS::NodeInfo rootInfo();
    // What a reader of the file sees, whole.
    static std::string shown(FileEntry& file);
    // Stores `bytes` as the whole of a text file, or from `offset` in a data file.
    void store(FileEntry& file, uint64_t offset, std::string_view bytes);
    // An open file that loses its name keeps what it held.
    void detachIfOpen(const std::shared_ptr<FileEntry>& file);
    void changed() { _listing.reset(); }

    std::shared_ptr<VolumeEntry> _volume;
    std::string _name;
    std::mutex _lock;
    std::shared_ptr<const FS::Directory> _listing;
    std::unordered_map<FS::NodeId, unsigned> _opened;
    std::unordered_map<FS::NodeId, Detached> _detached;
};

} // namespace Pascal

#endif
