#ifndef PELLIX_PRODOS_PRODOSWRITABLEFILE_H
#define PELLIX_PRODOS_PRODOSWRITABLEFILE_H

#include "FS/Node.h"
#include "FS/OpenFile.h"

#include <atomic>

namespace ProDOS {

class ProDOSWritableVolume;

// One fork of a file of a volume that can change, open. It names its file by node number, not
// by entry address, so that it keeps reaching the file when a rename moves the entry; each
// request asks the volume afresh, since another opener may have changed the file meanwhile.
class ProDOSWritableFile : public FS::OpenFile {
public:
    ProDOSWritableFile(ProDOSWritableVolume& volume, FS::NodeId id);
    ~ProDOSWritableFile() override;

    uint64_t size() const override;
    void read(uint64_t offset, size_t size, FS::ReadResult& result) override;
    size_t write(uint64_t offset, const void* data, size_t size) override;
    void sync() override;

private:
    ProDOSWritableVolume& _volume;
    FS::NodeId _id;
    // The modification date is set once per opening, by its first write.
    std::atomic<bool> _touched{false};
};

} // namespace ProDOS

#endif
