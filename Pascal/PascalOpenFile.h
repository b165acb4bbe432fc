#ifndef PELLIX_PASCAL_PASCALOPENFILE_H
#define PELLIX_PASCAL_PASCALOPENFILE_H

#include "FS/OpenFile.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Pascal {

class FileEntry;
class VolumeEntry;

// One file of a PascalVolume opened for reading. The engine has no locks of its own, so every
// read takes the volume's one mutex, shared with the PascalVolume that made it; the volume itself
// is kept alive, since a file entry only holds on to it weakly.
class PascalOpenFile : public FS::OpenFile {
public:
    // `label` names the file in the message of a failure the engine reports.
    PascalOpenFile(std::shared_ptr<VolumeEntry> volume, std::shared_ptr<FileEntry> file,
                   std::shared_ptr<std::mutex> lock, uint64_t size, std::string label);
    ~PascalOpenFile() override;

    uint64_t size() const override { return _size; }
    void read(uint64_t offset, size_t size, FS::ReadResult& result) override;

    // Narrows a read request to the 32-bit offset and size the engine takes. False when the
    // request starts at 4 GiB or more: no Pascal file reaches that far, so it is past the end,
    // and narrowing it would read from the offset modulo 4 GiB instead.
    static bool NarrowRead(uint64_t offset, uint64_t size, unsigned* offset32, unsigned* size32);

private:
    std::shared_ptr<VolumeEntry> _volume;
    std::shared_ptr<FileEntry> _file;
    std::shared_ptr<std::mutex> _lock;
    uint64_t _size;
    std::string _label;
};

} // namespace Pascal

#endif
