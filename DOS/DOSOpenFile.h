#ifndef PELLIX_DOS_DOSOPENFILE_H
#define PELLIX_DOS_DOSOPENFILE_H

#include "DOS/Disk.h"
#include "FS/OpenFile.h"

#include <memory>
#include <string>

namespace DOS {

// One catalog file opened for reading. A text file is decoded whole here, once, and served
// from memory; every other file reads its sectors as each request asks.
class DOSOpenFile : public FS::OpenFile {
public:
    // `file` belongs to `disk`, which the open file keeps alive.
    DOSOpenFile(std::shared_ptr<const Disk> disk, const FileEntry& file);

    uint64_t size() const override { return _file.size(); }
    void read(uint64_t offset, size_t size, FS::ReadResult& result) override;

private:
    std::shared_ptr<const Disk> _disk;
    const FileEntry& _file;
    bool _decoded;
    std::string _text;
};

} // namespace DOS

#endif
