#ifndef PELLIX_COLLECTION_PINNEDFILE_H
#define PELLIX_COLLECTION_PINNEDFILE_H

#include "FS/OpenFile.h"
#include "FS/Volume.h"

#include <memory>

namespace Collection {

// A file of a collection's volume, open: it holds the volume, which stays open (the cache never
// closes one held) until the file is released.
class PinnedFile : public FS::OpenFile {
public:
    PinnedFile(std::shared_ptr<FS::Volume> volume, std::unique_ptr<FS::OpenFile> file)
        : _volume(std::move(volume)), _file(std::move(file)) {}

    uint64_t size() const override { return _file->size(); }
    void read(uint64_t offset, size_t size, FS::ReadResult& result) override {
        _file->read(offset, size, result);
    }

private:
    // Declared first, so that the file goes before the volume it reads from.
    std::shared_ptr<FS::Volume> _volume;
    std::unique_ptr<FS::OpenFile> _file;
};

} // namespace Collection

#endif
