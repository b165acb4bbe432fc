#ifndef PELLIX_DOS_DOSWRITABLEFILE_H
#define PELLIX_DOS_DOSWRITABLEFILE_H

#include "FS/Node.h"
#include "FS/OpenFile.h"

namespace DOS {

class DOSWritableVolume;

// A file of a DOS volume that can change, open: each request asks the volume afresh, since
// another opener may have changed the file meanwhile, or removed it (ENOENT then).
class DOSWritableFile : public FS::OpenFile {
public:
    DOSWritableFile(DOSWritableVolume& volume, FS::NodeId id) : _volume(volume), _id(id) {}

    uint64_t size() const override;
    void read(uint64_t offset, size_t size, FS::ReadResult& result) override;
    size_t write(uint64_t offset, const void* data, size_t size) override;
    void sync() override;

private:
    DOSWritableVolume& _volume;
    FS::NodeId _id;
};

} // namespace DOS

#endif
