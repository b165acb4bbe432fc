#ifndef PELLIX_PRODOS_PRODOSWRITABLEVOLUME_H
#define PELLIX_PRODOS_PRODOSWRITABLEVOLUME_H

#include "FS/Volume.h"
#include "ProDOS/VolumeWriter.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace Device {
class BlockDevice;
}

namespace ProDOS {

// A ProDOS volume that can change, as a tree of nodes, over the change engine. It shows what
// ProDOSVolume shows (the same names, sizes, dates and attributes) and takes every change a
// writer makes.
//
// Node numbers: an entry's number is its address, as on a read-only mount, until something
// moves. Entries move (a rename into another directory writes the entry elsewhere) and slots
// are reused, so the volume keeps a table: a moved entry keeps its number under its new
// address, and the number of a removed entry is never given again while the volume is served
// (the kernel may still hold it); a new entry whose address is such a number gets a fresh one.
//
// Names on the way in: a name ending in "#ttaaaa" (the last '#', hex digits in either case)
// stands for a file with that file type and aux type under the name before it, "#ttaaaar" for
// its resource fork, as archivers keep them on host file systems. A plain name gets type $06
// and aux type $0000. A name ProDOS cannot hold is refused (EINVAL, ENAMETOOLONG), never stored
// changed.
//
// Modes at create: as on Linux, a mode without write bits binds the opens to come, not the
// handle that creates the file. The two halves of a forked file are two names but one ProDOS
// file with one lock, so a file this mount makes from one half may still get its other half
// (a copy of a read-only tree makes the first half locked): its resource fork although the data
// half locked it, or its data half (while its data fork is still empty, the typed data name is
// not found, so that a copying tool creates it); the half made last gives the file its mode.
class ProDOSWritableVolume : public FS::Volume {
public:
    // Throws a POSIXException with EROFS when the engine cannot change the volume (a read-only
    // device, or a volume its check finds unsound), saying why.
    explicit ProDOSWritableVolume(std::shared_ptr<Device::BlockDevice> device);
    ~ProDOSWritableVolume() override;

    std::string name() const override { return _name; }
    FS::NodeInfo info(FS::NodeId id) override;
    std::shared_ptr<const FS::Directory> directory(FS::NodeId id) override;
    std::optional<FS::NodeInfo> lookup(FS::NodeId parent, std::string_view name) override;
    std::unique_ptr<FS::OpenFile> open(FS::NodeId id) override;
    std::vector<std::string> attributeNames(FS::NodeId id) override;
    std::optional<uint64_t> attribute(FS::NodeId id, std::string_view name,
                                      std::string* value) override;
    FS::VolumeStats stats() override;
    void refresh() override;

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

    // What a name asked for stands for: the ProDOS name, and the types and fork a NAPS suffix
    // gives. The name is not checked here.
    struct Meant {
        std::string name;
        std::optional<unsigned> fileType;
        std::optional<unsigned> auxType;
        bool resourceFork = false;
    };
    static Meant Parse(std::string_view name);

    // For the open files: reads and writes of the fork node `id` stands for.
    size_t readFork(FS::NodeId id, uint64_t offset, void* buffer, size_t size);
    size_t writeFork(FS::NodeId id, uint64_t offset, const void* data, size_t size);
    uint64_t forkSize(FS::NodeId id);
    // Marks the file `id` as modified now.
    void touch(FS::NodeId id);
    // An open file of node `id` is closed: the last one of a removed file frees it.
    void closed(FS::NodeId id) noexcept;

private:
    // Fresh numbers start above every entry address.
    static constexpr FS::NodeId kFirstFresh = FS::NodeId(1) << 32;

    // Under _lock. The number of the entry at `address`, given now if it has none.
    FS::NodeId idOf(unsigned address);
    // The address of the entry `id` names (the fork bit cleared); ENOENT for none.
    unsigned addressOf(FS::NodeId id);
    // The key block of the directory `id` names; ENOTDIR for a file.
    unsigned directoryKey(FS::NodeId id);
    // The number `id` held is gone with its entry.
    void retire(FS::NodeId id, unsigned address);
    FS::NodeInfo describe(FS::NodeId id, const EntryInfo& entry);
    FS::NodeInfo rootInfo();
    std::optional<EntryInfo> find(unsigned directory, const Meant& meant);
    void changed(unsigned directory);
    void setResourceFork(unsigned address, std::string_view value, bool exists, Through through);
    // A file this mount made and still has open is changed as through the handle that made it,
    // which its lock does not bind (the mode a creation asks for binds the opens to come): a
    // copy sets the times and attributes of a locked file it is making. Other changes are bound.
    Through throughOf(FS::NodeId id) const;
    // The file `id` was made here from its resource fork and its data half is still to come.
    bool dataHalfToCome(FS::NodeId id, const EntryInfo& e) const;
    // The lock a mode asks for, on the file of `e`.
    void giveAccess(const EntryInfo& e, unsigned permissions);
    // Whether either fork of the file `id` is open.
    bool isOpen(FS::NodeId id) const;
    // EBUSY while the fork is open.
    void removeResourceFork(FS::NodeId id, unsigned address);

    std::unique_ptr<VolumeWriter> _writer;
    std::shared_ptr<Device::BlockDevice> _device;
    std::string _name;

    // Held for each whole request: the table, the listings and the engine change together.
    std::recursive_mutex _lock;
    std::unordered_map<FS::NodeId, unsigned> _addressOf; // numbers that are not the address
    std::unordered_map<unsigned, FS::NodeId> _idOf;      // and the other way
    std::unordered_set<FS::NodeId> _retired;
    // Open files by node number (a fork's with the fork bit), and the files removed while open:
    // their number stays theirs, detached in the engine, until the last of them is closed.
    std::unordered_map<FS::NodeId, unsigned> _opened;
    std::unordered_map<FS::NodeId, unsigned> _detached;
    FS::NodeId _nextFresh = kFirstFresh;
    // The halves made so far of each file this mount created, while it lives.
    struct Halves {
        bool data = false;
        bool fork = false;
    };
    std::unordered_map<FS::NodeId, Halves> _made;
    // Listings by directory key block, dropped when the directory changes.
    std::unordered_map<unsigned, std::shared_ptr<const FS::Directory>> _listings;
};

} // namespace ProDOS

#endif
