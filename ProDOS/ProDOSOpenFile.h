#ifndef PELLIX_PRODOS_PRODOSOPENFILE_H
#define PELLIX_PRODOS_PRODOSOPENFILE_H

#include "FS/OpenFile.h"
#include "ProDOS/FileEntry.h"

#include <cstdint>
#include <memory>

namespace ProDOS {

class Disk;

// One fork (a seedling, sapling or tree) opened for reading: the entry is decoded once, at open,
// and every read walks only the index blocks its range needs. Reads take no lock: the disk's
// reads are safe from several threads.
//
// A read hands out the image's own memory where the device holds its blocks there, zeros for a
// sparse block, and otherwise copies into the result's scratch. A length that claims more than
// the structure reaches (a seedling past one block, a sapling past 128 KiB) reads as zeros past
// that reach, as a sparse block does, rather than repeating blocks from the start.
class ProDOSOpenFile : public FS::OpenFile {
public:
    // `fork` has a storage type of 1, 2 or 3 (a forked file's entry turned into one fork).
    ProDOSOpenFile(std::shared_ptr<Disk> disk, const FileEntry& fork);
    ~ProDOSOpenFile() override;

    uint64_t size() const override { return _fork.eof; }
    void read(uint64_t offset, size_t size, FS::ReadResult& result) override;

    const FileEntry& fork() const { return _fork; }

private:
    std::shared_ptr<Disk> _disk;
    FileEntry _fork;
};

} // namespace ProDOS

#endif
