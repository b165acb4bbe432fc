// The one place where the daemons turn a failure inside the library into an errno reply.

#include "Pellix/Exception.h"
#include "bin/common/Reply.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

namespace {

// Runs fail, which has to throw, and returns the errno chosen for its exception, leaving in *log
// what reached stderr meanwhile. A fail that returns normally gives 0, which none of the cases
// below expects, so a missing throw shows up as a mismatch.
int errnoFor(const std::function<void()>& fail, std::string* log) {
    testing::internal::CaptureStderr();
    int error = 0;
    try {
        fail();
    } catch (...) {
        // The call has to stand inside the handler, where the thrown exception is still the
        // current one. The number passed has bit 32 set, yet the expected log lines print 4660,
        // which is 0x1234: the upper half must not reach the log.
        error = Daemon::errnoForCurrentException("read", 0x100001234ull);
    }
    *log = testing::internal::GetCapturedStderr();
    return error;
}

} // namespace

TEST(DaemonReply, ExceptionsBecomeOneErrnoAndALogLine) {
    struct Case {
        const char* what;
        std::function<void()> fail;
        int error;
        std::string log;
    } cases[] = {
        {"allocation", [] { throw std::bad_alloc(); }, ENOMEM, "read 4660: out of memory\n"},
        {"library", [] { throw Pellix::Exception("DiskImage::read: Invalid block."); }, EIO,
         "read 4660: DiskImage::read: Invalid block.\n"},
        // A library failure keeps its errno; one that answers the request is not logged.
        {"system call", [] { throw Pellix::POSIXException("RawDevice::read: pread", EIO); }, EIO,
         "read 4660: RawDevice::read: pread\n"},
        {"answer", [] { throw Pellix::POSIXException("lookup: no such file", ENOENT); }, ENOENT,
         ""},
        {"unexpected errno", [] { throw Pellix::POSIXException("read: pread", ENXIO); }, ENXIO,
         "read 4660: read: pread\n"},
        {"standard", [] { throw std::out_of_range("vector"); }, EIO, "read 4660: vector\n"},
        {"anything", [] { throw 42; }, EIO, "read 4660: unknown exception\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string log;
        EXPECT_EQ(errnoFor(c.fail, &log), c.error);
        EXPECT_EQ(log, c.log);
    }
}
