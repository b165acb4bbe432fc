/*
 * Owns a descriptor, with -1 for none, and passes ownership on by emptying the giver, so that two
 * objects do not close the same one. The constructors that open a path add O_CLOEXEC, so a program
 * started by exec does not inherit the descriptor.
 */
#include "File/File.h"

#include "Pellix/Exception.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

int openFlags(File::FileFlags flags) {
    return flags == File::ReadOnly ? O_RDONLY : O_RDWR;
}

int checked(int fd) {
    if (fd < 0)
        throw Pellix::POSIXException("File::File: open", errno);
    return fd;
}

} // namespace

File::File() : _fd(-1) {}

File::File(int fd) : _fd(fd) {}

File::File(File& other) : _fd(other.release()) {}

File::File(const char* path, int oflag) : _fd(checked(::open(path, oflag | O_CLOEXEC))) {}

File::File(const char* path, int oflag, unsigned short mode)
    : _fd(checked(::open(path, oflag | O_CLOEXEC, mode))) {}

File::File(const char* path, FileFlags flags)
    : _fd(checked(::open(path, openFlags(flags) | O_CLOEXEC))) {}

// A failure leaves -1 here and the reason in errno, for the caller to check with isValid.
File::File(const char* path, int oflag, const std::nothrow_t&)
    : _fd(::open(path, oflag | O_CLOEXEC)) {}

File::File(const char* path, int oflag, unsigned short mode, const std::nothrow_t&)
    : _fd(::open(path, oflag | O_CLOEXEC, mode)) {}

File::File(const char* path, FileFlags flags, const std::nothrow_t&)
    : _fd(::open(path, openFlags(flags) | O_CLOEXEC)) {}

File::~File() {
    close();
}

void File::close() {
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

int File::release() {
    int fd = _fd;
    _fd = -1;
    return fd;
}

void File::adopt(File& other) {
    if (&other == this)
        return;
    close();
    _fd = other.release();
}

void File::adopt(int fd) {
    // Closing first would leave this object holding a number that is no longer open.
    if (fd == _fd)
        return;
    close();
    _fd = fd;
}

void File::EnsureStandardDescriptors() {
    for (;;) {
        int fd = ::open("/dev/null", O_RDWR);
        if (fd < 0)
            return;
        // open returns the lowest free number. With 0 and 2 closed, the rounds give 0, 2 and then,
        // say, 3, which is closed again and ends the loop.
        if (fd > STDERR_FILENO) {
            ::close(fd);
            return;
        }
    }
}

void File::swap(File& other) {
    int fd = _fd;
    _fd = other._fd;
    other._fd = fd;
}
