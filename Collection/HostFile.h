#ifndef PELLIX_COLLECTION_HOSTFILE_H
#define PELLIX_COLLECTION_HOSTFILE_H

#include "FS/OpenFile.h"
#include "File/File.h"

#include <string>

namespace Collection {

// A file of the host directory shown as it is, read straight from the host file.
class HostFile : public FS::OpenFile {
public:
    // Throws a POSIXException with the host's errno when the file cannot be opened.
    explicit HostFile(const std::string& path);

    uint64_t size() const override { return _size; }
    // A file cut short since it was opened gives what it still holds: only bytes read are sent.
    void read(uint64_t offset, size_t size, FS::ReadResult& result) override;

private:
    File _file;
    uint64_t _size = 0;
};

} // namespace Collection

#endif
