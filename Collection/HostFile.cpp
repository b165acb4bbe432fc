#include "Collection/HostFile.h"

#include "Pellix/Exception.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Collection {

HostFile::HostFile(const std::string& path) {
    // Never waits on a FIFO put where the file was.
    _file.adopt(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!_file.isValid())
        throw Pellix::POSIXException("HostFile: " + path, errno);
    struct stat st;
    if (::fstat(_file.fd(), &st) != 0)
        throw Pellix::POSIXException("HostFile: " + path, errno);
    if (!S_ISREG(st.st_mode))
        throw Pellix::POSIXException("HostFile: not a regular file: " + path, EIO);
    _size = static_cast<uint64_t>(st.st_size);
}

void HostFile::read(uint64_t offset, size_t size, FS::ReadResult& result) {
    result.clear();
    if (offset >= _size)
        return;
    if (size > _size - offset)
        size = static_cast<size_t>(_size - offset);
    uint8_t* buffer = result.scratch(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pread(_file.fd(), buffer + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Pellix::POSIXException("HostFile::read", errno);
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    result.add(buffer, done);
}

} // namespace Collection
