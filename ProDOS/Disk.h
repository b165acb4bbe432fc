#ifndef PELLIX_PRODOS_DISK_H
#define PELLIX_PRODOS_DISK_H

#include "Device/BlockDevice.h"
#include "ProDOS/ExtendedEntry.h"
#include "ProDOS/FileEntry.h"
#include "ProDOS/SubdirEntry.h"
#include "ProDOS/VolumeEntry.h"

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace ProDOS {

// Read-only ProDOS file-system reader over a block device. Failures come back as small
// negative codes; exceptions of the device pass through.
//    1 / 0  success (1: also "nothing to read" as the error of the forked ReadFile)
//   -1      index level not 0, 1 or 2
//   -2      no such fork
//   -3      block number past the device
//   -4      wrong storage type (or a directory header that cannot be walked)
//   -5      a directory's chain of blocks loops
// Nothing is cached and nothing changes after construction, so calls may run concurrently
// as far as the device's read allows.
class Disk {
public:
    Disk();
    explicit Disk(std::shared_ptr<Device::BlockDevice> device);
    ~Disk();

    static std::shared_ptr<Disk> OpenFile(std::shared_ptr<Device::BlockDevice> device);

    int Read(unsigned block, void* buffer);
    int ReadVolume(VolumeEntry* header, std::vector<FileEntry>* entries);
    int ReadDirectory(unsigned block, SubdirEntry* header, std::vector<FileEntry>* entries);
    // The blocks of the directory chain from `first` that can be read, each counted once: a
    // chain that loops or leads off the device counts up to there.
    unsigned CountDirectoryBlocks(unsigned first);
    // The first active entry of the volume directory, or of the subdirectory whose key block is
    // `block`, named `name` (letter case aside), with its address: 1 when found, 0 when not,
    // negative when the directory cannot be walked to its end (as `ReadDirectory` would fail).
    int FindInVolume(const char* name, FileEntry* entry);
    int FindInDirectory(unsigned block, const char* name, FileEntry* entry);
    // Rewrites `entry` to describe one fork (0 data, 1 resource) of a forked file.
    int Normalize(FileEntry& entry, unsigned fork, ExtendedEntry* extended = nullptr);
    // `count` data blocks from the one holding byte `offset`, through a structure of `level`
    // (0 data block, 1 index, 2 master index) whose top block is `block`.
    int ReadIndex(unsigned block, void* buffer, unsigned level, long long offset, unsigned count);
    // The numbers of the same blocks as `ReadIndex` reads, 0 for a sparse one, into `numbers`
    // (`count` of them; one for level 0), with the same results.
    int MapIndex(unsigned block, unsigned level, long long offset, unsigned count,
                 unsigned* numbers);
    // The block in the device's memory, or null (see `Device::BlockDevice::blockData`).
    const unsigned char* BlockData(unsigned block) {
        return _device && block < _blocks ? _device->blockData(block) : nullptr;
    }
    // A seedling's, sapling's or tree's data; `buffer` holds the length rounded up to whole
    // blocks and at least one block.
    int ReadFile(const FileEntry& entry, void* buffer);
    // One fork in a new[] array the caller frees, or null with *error set (1: nothing to read).
    uint8_t* ReadFile(const FileEntry& entry, unsigned fork, unsigned* size, int* error);

private:
    struct ucmp {
        bool operator()(unsigned a, unsigned b) const { return a < b; }
    };

    template <class Header>
    int walk(unsigned first, unsigned requiredType, Header* header, std::vector<FileEntry>* entries,
             const char* name = nullptr);
    int readFork(unsigned storageType, unsigned keyPointer, unsigned length, void* buffer);

    unsigned _blocks;
    std::shared_ptr<Device::BlockDevice> _device;
};

} // namespace ProDOS

using ProDOS::Disk;

#endif
