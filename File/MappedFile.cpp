#include "File/MappedFile.h"

#include "File/MappedMemory.h"
#include "Pellix/Exception.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr size_t kUnmappedLength = static_cast<size_t>(-1);
}

MappedFile::MappedFile()
    : _address(MAP_FAILED), _length(kUnmappedLength), _readOnly(true), _fd(-1) {}

MappedFile::MappedFile(MappedFile& other) : MappedFile() {
    swap(other);
}

MappedFile::MappedFile(const File& file, File::FileFlags flags, size_t size) : MappedFile() {
    init(file, flags == File::ReadOnly, size);
}

MappedFile::MappedFile(const char* path, File::FileFlags flags) : MappedFile() {
    File file(path, flags);
    init(file, flags == File::ReadOnly, 0);
}

// Only a failed open is quiet and leaves the object invalid; a failure in init still throws.
MappedFile::MappedFile(const char* path, File::FileFlags flags, const std::nothrow_t& nothrow)
    : MappedFile() {
    File file(path, flags, nothrow);
    if (file.isValid())
        init(file, flags == File::ReadOnly, 0);
}

MappedFile::~MappedFile() {
    close();
}

bool MappedFile::isValid() const {
    return _address != MAP_FAILED;
}

void MappedFile::init(const File& file, bool readOnly, size_t size) {
    close();
    if (!file.isValid())
        throw Pellix::POSIXException("MappedFile::init", EBADF);
    if (size == 0) {
        struct stat st;
        if (::fstat(file.fd(), &st) < 0)
            throw Pellix::POSIXException("MappedFile::init: fstat", errno);
        if ((st.st_mode & S_IFMT) != S_IFREG)
            throw Pellix::POSIXException("MappedFile::init", ENODEV);
        size = static_cast<size_t>(st.st_size);
    }
    int protection = readOnly ? PROT_READ : PROT_READ | PROT_WRITE;
    void* address = ::mmap(nullptr, size, protection, MAP_SHARED, file.fd(), 0);
    if (address == MAP_FAILED)
        throw Pellix::POSIXException("MappedFile::init: mmap", errno);
    if (!readOnly) {
        _fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
        if (_fd < 0) {
            const int error = errno;
            ::munmap(address, size);
            throw Pellix::POSIXException("MappedFile::init: dup", error);
        }
    }
    _address = address;
    _length = size;
    _readOnly = readOnly;
}

void MappedFile::read(size_t offset, void* buffer, size_t length) const {
    // Subtracting avoids the overflow that offset + length could have: in a mapping of 1000 bytes,
    // offset 900 with length 200 fails because 200 > 100. The isValid test is needed too, since an
    // unmapped object's length is the largest size_t and would let nearly any range pass.
    if (!isValid() || offset > _length || length > _length - offset)
        throw Pellix::Exception("MappedFile::read: Past the end of the file.");
    MappedMemory::Copy(buffer, static_cast<const unsigned char*>(_address) + offset, length,
                       "MappedFile::read");
}

bool MappedFile::read(size_t offset, void* buffer, size_t length,
                      const std::nothrow_t&) const noexcept {
    try {
        read(offset, buffer, length);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void MappedFile::write(size_t offset, const void* buffer, size_t length) {
    if (!isValid() || offset > _length || length > _length - offset)
        throw Pellix::Exception("MappedFile::write: Past the end of the file.");
    // Refused here because a store into a PROT_READ mapping raises SIGSEGV, while MappedMemory
    // catches only SIGBUS.
    if (_readOnly)
        throw Pellix::POSIXException("MappedFile::write: Read-only mapping.", EROFS);
    MappedMemory::Copy(static_cast<unsigned char*>(_address) + offset, buffer, length,
                       "MappedFile::write");
}

void MappedFile::reserve(size_t length) {
    length = std::min(length, isValid() ? _length : 0);
    // Never past the file's end: a file cut short under the mapping stays as short.
    struct stat st;
    if (_fd < 0 || length == 0 || ::fstat(_fd, &st) != 0)
        return;
    length = std::min(length, static_cast<size_t>(std::max<off_t>(st.st_size, 0)));
    if (length == 0)
        return;
    const int error = ::posix_fallocate(_fd, 0, static_cast<off_t>(length));
    if (error != 0)
        throw Pellix::POSIXException("cannot reserve room on its disk for the image's blocks",
                                     error);
}

void MappedFile::close() {
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    if (isValid()) {
        ::munmap(_address, _length);
        _address = MAP_FAILED;
        _length = kUnmappedLength;
        _readOnly = true;
    }
}

void MappedFile::sync() {
    if (isValid() && ::msync(_address, _length, MS_SYNC) < 0)
        throw Pellix::POSIXException("MappedFile::sync: msync", errno);
}

void MappedFile::adopt(MappedFile& other) {
    if (&other == this)
        return;
    // Once closed, this object holds the unmapped state, so the swap leaves other empty.
    close();
    swap(other);
}

void MappedFile::swap(MappedFile& other) {
    std::swap(_address, other._address);
    std::swap(_length, other._length);
    std::swap(_readOnly, other._readOnly);
    std::swap(_fd, other._fd);
}

std::unique_ptr<MappedFile> MappedFile::Create(const char* path, size_t size) {
    File file(path, O_RDWR | O_CREAT | O_TRUNC, 0644, std::nothrow);
    if (!file.isValid())
        throw Pellix::POSIXException("MappedFile::Create: Unable to create file.", errno);
    if (::ftruncate(file.fd(), static_cast<off_t>(size)) < 0)
        throw Pellix::POSIXException("MappedFile::Create: Unable to truncate file.", errno);
    auto made = std::make_unique<MappedFile>(file, File::ReadWrite, size);
    // A new image is written whole.
    made->reserve(size);
    return made;
}

std::unique_ptr<MappedFile> MappedFile::CreateAnonymous(size_t size, bool populate) {
    if (size == 0)
        throw Pellix::POSIXException("MappedFile::CreateAnonymous", EINVAL);
    // MAP_NORESERVE: a reservation for the largest size an expansion may reach must not be
    // refused for memory that is never written.
    void* address =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : MAP_NORESERVE), -1, 0);
    if (address == MAP_FAILED)
        throw Pellix::POSIXException("MappedFile::CreateAnonymous: mmap", errno);
    auto file = std::make_unique<MappedFile>();
    file->_address = address;
    file->_length = size;
    file->_readOnly = false;
    return file;
}

void MappedFile::shrink(size_t size) {
    if (!isValid() || size == 0 || size >= _length)
        return;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Only whole pages can be unmapped. With 4096-byte pages, a size of 5000 gives 9095 / 4096 = 2
    // pages, so 8192 bytes are kept; from a length of 12288 the last 4096 go.
    size_t kept = (size + page - 1) / page * page;
    if (kept < _length && ::munmap(static_cast<char*>(_address) + kept, _length - kept) < 0)
        throw Pellix::POSIXException("MappedFile::shrink: munmap", errno);
    // The bytes between size and the end of its last page stay mapped; munmap later takes the
    // length it is given up to a whole page, so the whole mapping still goes.
    _length = size;
}

void MappedFile::protect() {
    if (isValid() && !_readOnly) {
        // Changing the pages, not just the flag, also stops stores made through address(). The
        // flag follows only on success, and from then on write throws EROFS.
        if (::mprotect(_address, _length, PROT_READ) < 0)
            throw Pellix::POSIXException("MappedFile::protect: mprotect", errno);
        _readOnly = true;
    }
}
