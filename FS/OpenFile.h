#ifndef PELLIX_FS_OPENFILE_H
#define PELLIX_FS_OPENFILE_H

#include "FS/ReadResult.h"

#include <cstddef>
#include <cstdint>

namespace FS {

// An open file: what open decoded (its fork, its decoded text) is kept here until
// release, so that each read request costs only the bytes it asks for.
class OpenFile {
public:
    virtual ~OpenFile();

    // The length of what a read gives.
    virtual uint64_t size() const = 0;
    // Up to `size` bytes from `offset` into `result` (cleared first), cut at the end of the file;
    // nothing at or past the end. Several threads may read one open file at once. Throws on a
    // failure (EIO for data the disk cannot give).
    virtual void read(uint64_t offset, size_t size, ReadResult& result) = 0;
    // Writes `size` bytes at `offset`; how many were written, short only when the volume
    // filled (ENOSPC when nothing fit). EBADF for a file not opened for writing.
    virtual size_t write(uint64_t offset, const void* data, size_t size);
    // Makes what this file changed durable.
    virtual void sync() {}
};

} // namespace FS

#endif
