#include "bin/common/Reply.h"

#include <cstdio>
#include <exception>
#include <new>

namespace Daemon {

int errnoForCurrentException(const char* operation, uint64_t inode) noexcept {
    const unsigned shown = static_cast<unsigned>(inode);
    try {
        throw;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s %u: out of memory\n", operation, shown);
        return ENOMEM;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s %u: %s\n", operation, shown, e.what());
        return EIO;
    } catch (...) {
        std::fprintf(stderr, "%s %u: unknown exception\n", operation, shown);
        return EIO;
    }
}

void replyXattr(fuse_req_t req, const void* value, std::size_t length, std::size_t size) {
    if (size == 0)
        fuse_reply_xattr(req, length);
    else if (size < length)
        fuse_reply_err(req, ERANGE);
    else
        fuse_reply_buf(req, static_cast<const char*>(value), length);
}

} // namespace Daemon
