#ifndef PELLIX_PASCAL_VOLUMEENTRY_H
#define PELLIX_PASCAL_VOLUMEENTRY_H

#include "Pascal/Date.h"
#include "Pascal/Entry.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace Device {
class BlockCache;
class BlockDevice;
} // namespace Device

namespace Pascal {

class FileEntry;

// A loaded Apple Pascal volume: the header, every file entry in directory order, and the
// block cache through which every read and write of the engine goes.
class VolumeEntry : public Entry {
public:
    static constexpr unsigned kMaxNameLength = 7;
    static constexpr unsigned kMaxFiles = 77;

    // Loads and checks the directory; the only way a daemon gets a volume.
    static std::shared_ptr<VolumeEntry> Open(std::shared_ptr<Device::BlockDevice> device);

    // Writes a new, empty volume of the given name on the device.
    static std::shared_ptr<VolumeEntry> Create(std::shared_ptr<Device::BlockDevice> device,
                                               const char* name);

    explicit VolumeEntry(std::shared_ptr<Device::BlockDevice> device);
    VolumeEntry(std::shared_ptr<Device::BlockDevice> device, const char* name);
    ~VolumeEntry() override;

    static unsigned ValidName(const char* name) { return Entry::ValidName(name, kMaxNameLength); }

    void writeDirectoryEntry(LittleEndian::IOBuffer* buffer) override;

    const char* name() const { return _name; }
    unsigned volumeBlocks() const { return _volumeBlocks; }
    unsigned fileCount() const { return _fileCount; }
    unsigned accessTime() const { return _accessTime; }
    Date lastBoot() const { return _lastBoot; }
    bool readOnly() const;
    const std::shared_ptr<Device::BlockDevice>& device() const { return _device; }

    std::shared_ptr<FileEntry> fileAtIndex(unsigned index) const;
    std::shared_ptr<FileEntry> fileByName(const char* name) const;

    // Every free block (all = true) or only the free run after the last file.
    unsigned freeBlocks(bool all) const;
    unsigned maxContiguousBlocks() const;

    // Directory changes. Each one checks everything before it writes anything, writes the data
    // before the directory and the directory in one piece, and reports a failure as a
    // Pellix::POSIXException: EROFS, ENOENT, EEXIST, EINVAL or ENAMETOOLONG for a name Pascal
    // cannot hold, ENOSPC for a full directory or no room, EIO for a damaged directory or a
    // failing device (after which every change is refused: what the image holds is no longer
    // known).
    // A new empty file of one block, placed in the first gap with room for at least blocks
    // blocks.
    std::shared_ptr<FileEntry> create(const char* name, unsigned blocks);
    // These return 0.
    int unlink(const char* name);
    // A file of the new name is replaced, in the same write of the directory.
    int rename(const char* oldName, const char* newName);
    int copy(const char* oldName, const char* newName);
    // Whether compaction would move any file.
    bool canKrunch() const;
    // Moves files down so that the free space gathers after the last file. A file whose new
    // run would overlap its old one is first copied to a free run that overlaps neither, so
    // that at every instant one whole copy is what its entry names; one with no such run stays
    // where it is. Returns 0; EIO for a layout no file can be moved in (runs past the device).
    int krunch();
    // Gives the file room for `bytes` raw bytes: where it is when the run after it is free,
    // else by moving it (copied whole, then its entry moved) to the first free run that holds
    // them, compacting the volume first when none does. ENOSPC when no run can hold them.
    void makeRoom(FileEntry& file, uint64_t bytes);

    void readBlock(unsigned block, void* buffer);
    void writeBlock(unsigned block, const void* buffer);
    std::unique_ptr<uint8_t[]> readBlocks(unsigned first, unsigned count);
    void readBlocks(unsigned first, unsigned count, void* buffer);
    void writeBlocks(const void* buffer, unsigned first, unsigned count);
    // The cache's own memory, which for a mapped image is the mapping: touching it after the
    // image file shrank ends the process. The engine itself copies with readBlock/writeBlock.
    void* loadBlock(unsigned block);
    void unloadBlock(unsigned block, bool dirty);
    void sync();

    // The directory region, blocks 2 up to the header's lastBlock, as one array; written back
    // in one piece, only the blocks that differ.
    std::unique_ptr<uint8_t[]> readDirectoryHeader();
    void writeDirectoryHeader(const void* buffer);
    // Writes the volume header, or one file's 26-byte record, back to the directory.
    void writeEntry();
    void writeEntry(FileEntry* file);

private:
    friend class FileEntry;

    void init(const void* bytes);
    void setParents();
    std::shared_ptr<VolumeEntry> thisPointer();
    void calcMaxFileSize();
    unsigned directoryBlocks() const { return _lastBlock - 2; }
    // How many file entries the directory region can take, 77 at most.
    unsigned fileCapacity() const;
    int indexByName(const char* name) const;
    // EROFS on a read-only device, EIO once a write failed.
    void checkWritable() const;
    // The index of a file that unlink, rename or copy may change: ENOENT, EINVAL or
    // ENAMETOOLONG for a bad new name (when there is one), EIO for a directory with no slots.
    unsigned changeableIndex(const char* name, const char* newName) const;
    // Writes the directory as the header and _files now stand, in one piece: the records of the
    // files in `changed` from memory, every other one byte for byte from the slot it held, then
    // gives each file its new slot. `removed` lost its entry and is detached.
    void commit(std::initializer_list<const FileEntry*> changed,
                const std::shared_ptr<FileEntry>& removed = nullptr);
    // Puts a new entry into the list in directory order, numbered, on this volume; the caller
    // commits it.
    void insert(const std::shared_ptr<FileEntry>& file);
    void copyBlocks(unsigned from, unsigned to, unsigned count);
    // Copies the file's run to the free run at `first` and moves its entry there.
    void relocate(const std::shared_ptr<FileEntry>& file, unsigned first);
    // The first free run of at least `blocks` blocks that overlaps neither [avoidFirst,
    // avoidLast) nor any file; the volume's size when there is none.
    unsigned freeRun(unsigned blocks, unsigned avoidFirst, unsigned avoidLast) const;
    void renumber();

    unsigned _nameLength;
    char _name[8];
    unsigned _volumeBlocks;
    unsigned _fileCount;
    unsigned _accessTime;
    Date _lastBoot;
    // Members are destroyed in reverse: the cache first (it writes back through the device),
    // then the device, then the files.
    std::vector<std::shared_ptr<FileEntry>> _files;
    unsigned _inodeGenerator;
    // A write the device refused: the engine's picture may no longer be what the image holds.
    bool _failed = false;
    std::shared_ptr<Device::BlockDevice> _device;
    std::shared_ptr<Device::BlockCache> _cache;
};

} // namespace Pascal

#endif
