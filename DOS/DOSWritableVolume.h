#ifndef PELLIX_DOS_DOSWRITABLEVOLUME_H
#define PELLIX_DOS_DOSWRITABLEVOLUME_H

#include "DOS/DiskWriter.h"
#include "FS/Volume.h"

#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace Device {
class BlockDevice;
}

namespace DOS {

// A DOS 3.3 volume that can change, as one flat directory, over the change engine. It shows
// what DOSVolume shows (names, sizes, contents by type, attributes) and takes the changes a
// writer makes; what is written to a file is what it reads back.
//
// A file's type decides how its bytes are stored: a B file gets the load address and length
// before them, an A or I file the length, a T file's LF text is stored with CR and high bits
// set, the other kinds hold the bytes as they are (in whole sectors, as they read). Content a
// type cannot give back is refused (see FileContent::Encode). The type comes from a name
// ending in "#ttaaaa" (ProDOS types that map to DOS ones: $04 T, $FA I, $FC A, $06 B with aux
// type as load address, $F2 S, $FE R, $F3 a, $F4 b), from the attributes "dos.FileType" (a
// letter) or "prodos.FileType", and later changes keep the content, stored anew; a plain name
// makes a B file loading at $2000, the page a binary usually goes to under DOS (the first
// high-resolution page, clear of a BASIC program and of DOS), which "prodos.AuxType" changes.
// A mode without write bits locks the file; a locked file is neither written, renamed nor
// removed (EACCES, EPERM).
//
// Node numbers: a file's number is its catalog place, as on a read-only mount, with in the high
// bits the count of files removed from that place during this mount, so a new file in a place
// gets a number the kernel has not seen.
class DOSWritableVolume : public FS::Volume {
public:
    // The load address a plain name's B file gets.
    static constexpr unsigned kDefaultAddress = 0x2000;

    // Throws a POSIXException with EROFS when the engine does not take the disk, saying why.
    explicit DOSWritableVolume(std::shared_ptr<Device::BlockDevice> device);
    ~DOSWritableVolume() override;

    std::string name() const override;
    FS::NodeInfo info(FS::NodeId id) override;
    std::shared_ptr<const FS::Directory> directory(FS::NodeId id) override;
    std::optional<FS::NodeInfo> lookup(FS::NodeId parent, std::string_view name) override;
    std::unique_ptr<FS::OpenFile> open(FS::NodeId id) override;
    std::vector<std::string> attributeNames(FS::NodeId id) override;
    std::optional<uint64_t> attribute(FS::NodeId id, std::string_view name,
                                      std::string* value) override;
    FS::VolumeStats stats() override;
    // The image changed under the mount, which takes no more changes: it is read again.
    void refresh() override;

    bool writable() const override { return true; }
    FS::NodeInfo create(FS::NodeId parent, std::string_view name, unsigned permissions) override;
    void unlink(FS::NodeId parent, std::string_view name) override;
    void rename(FS::NodeId parent, std::string_view name, FS::NodeId newParent,
                std::string_view newName) override;
    FS::NodeInfo setAttributes(FS::NodeId id, const FS::NodeChanges& changes) override;
    void setAttribute(FS::NodeId id, std::string_view name, std::string_view value,
                      int flags) override;
    void removeAttribute(FS::NodeId id, std::string_view name) override;
    void sync() override;

    // For the open files.
    size_t read(FS::NodeId id, uint64_t offset, void* buffer, size_t size);
    size_t write(FS::NodeId id, uint64_t offset, const void* data, size_t size);
    uint64_t size(FS::NodeId id);

private:
    using Lock = std::lock_guard<std::recursive_mutex>;

    FS::NodeId idOf(const FileEntry& file);
    const FileEntry& fileOf(FS::NodeId id);
    // The file a name asked for stands for, a typed name only when the types match.
    const FileEntry* find(FS::NodeId parent, std::string_view name);
    FS::NodeInfo describe(const FileEntry& file);
    std::string content(const FileEntry& file);
    // What the whole disk holds: no file can be larger.
    uint64_t diskBytes() const;
    // The file given `typeByte` and `address` and holding `content`, each changed only where
    // it differs; everything checked before anything is written.
    void store(const FileEntry& file, uint8_t typeByte, unsigned address,
               const std::string& content);
    void changed() { _listing.reset(); }

    std::recursive_mutex _lock;
    std::unique_ptr<DiskWriter> _writer;
    const time_t _mounted;
    std::unordered_map<FS::NodeId, unsigned> _removed; // place id -> files removed from it
    std::unordered_map<FS::NodeId, time_t> _modified;
    std::shared_ptr<const FS::Directory> _listing;
};

} // namespace DOS

#endif
