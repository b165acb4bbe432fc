/*
 * Thin wrappers over Linux calls that hand tests the raw result and errno of extended attribute,
 * directory and file access. The attribute calls share one conversion into an XattrAnswer, and
 * xattrNames splits the value a list call gave. Directory listings all come from readDirectory,
 * which returns the kernel's records in the order served; entryNames and listedNames reduce them
 * to names.
 */
#include "support/FsProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Must run straight after the system call, since a negative length makes it read errno.
XattrAnswer answer(ssize_t length, std::string buffer) {
    XattrAnswer a;
    a.length = length;
    if (length < 0) {
        a.error = errno;
        return a;
    }
    // The length can exceed the buffer: a size query passes 0 bytes and may get 30 back, so the
    // value stays empty while length says 30.
    buffer.resize(std::min(buffer.size(), static_cast<size_t>(length)));
    a.value = std::move(buffer);
    return a;
}

} // namespace

XattrAnswer getXattr(const std::string& path, const std::string& name, size_t size) {
    std::string buffer(size, '\0');
    errno = 0;
    ssize_t n = ::getxattr(path.c_str(), name.c_str(), size ? buffer.data() : nullptr, size);
    return answer(n, std::move(buffer));
}

XattrAnswer listXattr(const std::string& path, size_t size) {
    std::string buffer(size, '\0');
    errno = 0;
    ssize_t n = ::listxattr(path.c_str(), size ? buffer.data() : nullptr, size);
    return answer(n, std::move(buffer));
}

std::vector<std::string> xattrNames(const std::string& list) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('\0', start);
        // A last name without its terminating NUL is still taken, up to the end of the list.
        if (end == std::string::npos)
            end = list.size();
        names.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

std::vector<DirEntry> readDirectory(const std::string& path, size_t bufferSize, int* error,
                                    int64_t offset) {
    std::vector<DirEntry> entries;
    *error = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return entries;
    }
    // A failed seek sets the error, which keeps the loop below from starting, so the descriptor is
    // still closed on the common path.
    if (offset != 0 && ::lseek(fd, offset, SEEK_SET) < 0)
        *error = errno;
    std::vector<char> buffer(bufferSize);
    while (*error == 0) {
        // One call returns as many whole records as fit; 0 means the end of the directory. A
        // buffer too small for the next record fails with EINVAL.
        long n = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
        if (n < 0) {
            *error = errno;
            break;
        }
        if (n == 0)
            break;
        for (long pos = 0; pos < n;) {
            struct Header {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
            } header;
            // Records are packed by their own length, so the fixed part is copied out instead of
            // being read through a cast pointer. The name begins right after the type byte, at
            // offset 19, inside what would be this struct's tail padding, hence the offsetof
            // below.
            std::memcpy(&header, buffer.data() + pos, sizeof header);
            DirEntry e;
            e.inode = header.ino;
            e.nextOffset = header.off;
            e.type = header.type;
            e.name = buffer.data() + pos + offsetof(struct dirent64, d_name);
            entries.push_back(e);
            // Record lengths include the name and its padding, so only reclen leads to the next
            // record.
            pos += header.reclen;
        }
    }
    ::close(fd);
    return entries;
}

std::vector<std::string> entryNames(const std::vector<DirEntry>& entries) {
    std::vector<std::string> names;
    for (const DirEntry& e : entries)
        names.push_back(e.name);
    return names;
}

std::vector<std::string> listedNames(const std::string& dir, int* error) {
    int failure = 0;
    std::vector<std::string> names;
    // Entries read before a failure are still returned, in both ways of reporting it.
    for (const DirEntry& e : readDirectory(dir, 4096, &failure))
        if (e.name != "." && e.name != "..")
            names.push_back(e.name);
    if (error)
        *error = failure;
    else
        EXPECT_EQ(failure, 0) << "listing " << dir << ": " << std::strerror(failure);
    return names;
}

std::string readAt(const std::string& path, uint64_t offset, size_t size, int* error, bool direct) {
    *error = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (direct ? O_DIRECT : 0));
    if (fd < 0) {
        *error = errno;
        return std::string();
    }
    std::string out(size, '\0');
    size_t got = 0;
    // pread may return less than asked, so it is repeated from where the last one stopped; 0 means
    // end of file, and the result is then cut to the bytes read.
    while (got < size) {
        ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            break;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

int openError(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

} // namespace testsupport
