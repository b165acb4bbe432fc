/*
 * Gives an open file its default write, which refuses with EBADF whatever the arguments.
 */
#include "FS/OpenFile.h"

#include "Pellix/Exception.h"

#include <cerrno>

namespace FS {

OpenFile::~OpenFile() = default;

size_t OpenFile::write(uint64_t, const void*, size_t) {
    throw Pellix::POSIXException("OpenFile::write: Not open for writing.", EBADF);
}

} // namespace FS
