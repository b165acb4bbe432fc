#ifndef PELLIX_PASCAL_PASCALWRITABLEFILE_H
#define PELLIX_PASCAL_PASCALWRITABLEFILE_H

#include "FS/Node.h"
#include "FS/OpenFile.h"

namespace Pascal {

class PascalWritableVolume;

// One file of a Pascal volume that can change, open. It names its file by node number, and each
// request asks the volume afresh: another opener may have changed the file, or moved it.
class PascalWritableFile : public FS::OpenFile {
public:
    PascalWritableFile(PascalWritableVolume& volume, FS::NodeId id);
    ~PascalWritableFile() override;

    uint64_t size() const override;
    void read(uint64_t offset, size_t size, FS::ReadResult& result) override;
    size_t write(uint64_t offset, const void* data, size_t size) override;
    void sync() override;

private:
    PascalWritableVolume& _volume;
    FS::NodeId _id;
};

} // namespace Pascal

#endif
