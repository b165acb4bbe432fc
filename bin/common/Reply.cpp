/*
 * Turns a request's outcome into its reply: an exception in flight becomes an errno, and an
 * attribute value is sent by the size rule. Whether an error counts as an ordinary answer decides
 * only if it is logged; the errno returned is the same either way.
 */
#include "bin/common/Reply.h"

#include "Pellix/Exception.h"
#include "Pellix/Log.h"
#include "Pellix/Printable.h"

#include <exception>
#include <new>

namespace Daemon {

namespace {

// Errors that answer a request as it was asked rather than report that something failed.
bool isAnswer(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case EEXIST:
    case ENOTEMPTY:
    case ENAMETOOLONG:
    case EINVAL:
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOSPC:
    case EFBIG:
    case ERANGE:
    case E2BIG:
    case EBADF:
    case kNoAttribute:
        return true;
    default:
        return false;
    }
}

} // namespace

int errnoForCurrentException(const char* operation, uint64_t inode) noexcept {
    const unsigned shown = static_cast<unsigned>(inode);
    try {
        throw;
    } catch (const std::bad_alloc&) {
        Pellix::Log::Error("%s %u: out of memory\n", operation, shown);
        return ENOMEM;
    } catch (const Pellix::POSIXException& e) {
        // A carried error of zero or below becomes EIO, because fuse_reply_err takes 0 as success.
        // EIO is not among the ordinary answers, so such a failure is logged too.
        const int error = e.error() > 0 ? e.error() : EIO;
        if (!isAnswer(error))
            Pellix::Log::Error("%s %u: %s\n", operation, shown,
                               Pellix::Printable(e.what()).c_str());
        return error;
    } catch (const std::exception& e) {
        Pellix::Log::Error("%s %u: %s\n", operation, shown, Pellix::Printable(e.what()).c_str());
        return EIO;
    } catch (...) {
        Pellix::Log::Error("%s %u: unknown exception\n", operation, shown);
        return EIO;
    }
}

void replyXattr(fuse_req_t req, const void* value, std::size_t length, std::size_t size) {
    // For a 5-byte value, size 0 is answered with the length 5, size 4 with ERANGE, and size 5 or
    // more with the bytes.
    if (size == 0)
        fuse_reply_xattr(req, length);
    else if (size < length)
        fuse_reply_err(req, ERANGE);
    else
        fuse_reply_buf(req, static_cast<const char*>(value), length);
}

} // namespace Daemon
