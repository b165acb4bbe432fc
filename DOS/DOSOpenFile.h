#ifndef PELLIX_DOS_DOSOPENFILE_H
#define PELLIX_DOS_DOSOPENFILE_H

#include "DOS/Disk.h"
#include "FS/OpenFile.h"

#include <memory>
#include <string>

namespace DOS {

// One catalog file opened for reading. A text file is served from its decoded text (which
// the volume keeps for every open of the file); every other file reads its sectors as each
// request asks.
class DOSOpenFile : public FS::OpenFile {
public:
    // `file` belongs to `disk`, which the open file keeps alive, as it keeps `text`: what a
    // text file reads as (Decode), null for any other file.
    DOSOpenFile(std::shared_ptr<const Disk> disk, const FileEntry& file,
                std::shared_ptr<const std::string> text = nullptr);

    // What a text file reads as, whole: its size() bytes through Disk::read. Exceptions of
    // the device pass through.
    static std::shared_ptr<const std::string> Decode(const Disk& disk, const FileEntry& file);

    uint64_t size() const override { return _file.size(); }
    void read(uint64_t offset, size_t size, FS::ReadResult& result) override;

private:
    std::shared_ptr<const Disk> _disk;
    const FileEntry& _file;
    std::shared_ptr<const std::string> _text;
};

} // namespace DOS

#endif
