#ifndef PELLIX_BIN_COMMON_REPLY_H
#define PELLIX_BIN_COMMON_REPLY_H

#include "bin/common/FuseConnection.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace Daemon {

// The error an extended-attribute call gives for a name the file does not carry.
#ifdef ENOATTR
constexpr int kNoAttribute = ENOATTR;
#else
constexpr int kNoAttribute = ENODATA;
#endif

// Linux cannot carry an attribute value larger than this through the kernel (XATTR_SIZE_MAX).
constexpr std::size_t kKernelXattrMax = 65536;

// The errno for the exception being handled: the one a library failure carries, ENOMEM for
// std::bad_alloc, EIO for anything else. A failure that is not simply an answer (EIO, ENOMEM, an
// errno no request expects) is logged with `operation` and `inode` saying what failed. Call only
// from inside a catch block.
int errnoForCurrentException(const char* operation, uint64_t inode) noexcept;

// Runs one request's work; an exception that escapes it becomes the request's one error reply.
// `work` must not throw after it has replied, which holds when its replies come last.
template <class Work>
void serve(fuse_req_t req, const char* operation, uint64_t inode, Work&& work) noexcept {
    try {
        work();
    } catch (...) {
        fuse_reply_err(req, errnoForCurrentException(operation, inode));
    }
}

// Answers an extended-attribute request (a value or a list of names) with the size protocol:
// size 0 asks for the length, a non-zero size below the length gets ERANGE, otherwise the bytes.
void replyXattr(fuse_req_t req, const void* value, std::size_t length, std::size_t size);

} // namespace Daemon

#endif
