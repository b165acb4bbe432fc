/*
 * Gives code that opens images by path one file per object, named after the process id, which each
 * write truncates and refills. A failed open or write aborts, so no target runs on a partial
 * input.
 */
#include "support/ScratchImage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzz {

namespace {

std::string scratchFolder() {
    struct stat st;
    if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; used as it is, it would put the file in the root folder.
    return tmp && *tmp ? tmp : "/tmp";
}

void writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::perror("ScratchImage::write");
            std::abort();
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

} // namespace

ScratchImage::ScratchImage(const char* extension) {
    // Two objects with the same extension in one process would share one file.
    _path = scratchFolder() + "/pellix-fuzz-" + std::to_string(::getpid()) + "." + extension;
}

ScratchImage::~ScratchImage() {
    ::unlink(_path.c_str());
}

void ScratchImage::write(const uint8_t* data, size_t size, size_t granule) {
    int fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror(_path.c_str());
        std::abort();
    }
    writeAll(fd, data, size);
    // With 1000 bytes and a granule of 512, the remainder 488 gives 24 zeros and a 1024-byte file.
    // Empty input stays empty.
    if (granule > 1 && size % granule != 0) {
        static const uint8_t kZeros[4096] = {};
        size_t pad = granule - size % granule;
        while (pad > 0) {
            size_t n = pad < sizeof kZeros ? pad : sizeof kZeros;
            writeAll(fd, kZeros, n);
            pad -= n;
        }
    }
    ::close(fd);
}

} // namespace fuzz
