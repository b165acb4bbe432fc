#ifndef PELLIX_PASCAL_VOLUMEENTRY_H
#define PELLIX_PASCAL_VOLUMEENTRY_H

#include "Pascal/Date.h"
#include "Pascal/Entry.h"

#include <cstdint>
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

    // Directory changes. Each one tests everything before it changes anything, reports
    // failure as -1 (or an empty pointer) with errno set, and ends with a sync.
    // A new empty file, placed in the first gap with room for at least blocks blocks.
    std::shared_ptr<FileEntry> create(const char* name, unsigned blocks);
    int unlink(const char* name);
    int rename(const char* oldName, const char* newName);
    int copy(const char* oldName, const char* newName);
    // Whether compaction would move any file.
    bool canKrunch() const;
    // Moves every file down so that all free space follows the last file: 0 when done or
    // when nothing moves, 90 for an impossible layout, -1 with errno EROFS on a read-only
    // device that would need a change.
    int krunch();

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

    // The directory region, blocks 2 up to the header's lastBlock, as one array.
    std::unique_ptr<uint8_t[]> readDirectoryHeader();
    void writeDirectoryHeader(const void* buffer);
    // Writes the volume header, or one file's 26-byte record, back to the directory.
    void writeEntry();
    void writeEntry(FileEntry* file);

private:
    void init(const void* bytes);
    void setParents();
    std::shared_ptr<VolumeEntry> thisPointer();
    void calcMaxFileSize();
    unsigned directoryBlocks() const { return _lastBlock - 2; }
    // How many file entries the directory region can take, 77 at most.
    unsigned fileCapacity() const;
    int indexByName(const char* name) const;
    // The index of a file that unlink, rename or copy may change, or -1 with errno set: EROFS,
    // ENOENT, EINVAL for a bad new name (when the change renames), EIO for a directory with no
    // slots.
    int changeableIndex(const char* name, bool renames, const char* newName) const;
    // Takes file k out of the list and the directory, and detaches it from the volume.
    void remove(unsigned index);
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
    std::shared_ptr<Device::BlockDevice> _device;
    std::shared_ptr<Device::BlockCache> _cache;
};

} // namespace Pascal

#endif
