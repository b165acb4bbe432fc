#include "support/Check.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace fuzz {

namespace {

// scripts/fuzz runs the targets with -close_fd_mask=3, and libFuzzer then points descriptor 2
// at /dev/null once it has started, keeping a copy of its own for its reports. A copy made
// before main, as this one is, still reaches the same place as those reports.
const int kReportDescriptor = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);

} // namespace

void InvariantBroken(const char* file, int line, const char* condition) {
    char text[1024];
    int n =
        std::snprintf(text, sizeof text, "%s:%d: invariant broken: %s\n", file, line, condition);
    if (n > 0) {
        size_t length =
            static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
        int fd = kReportDescriptor >= 0 ? kReportDescriptor : STDERR_FILENO;
        (void)!::write(fd, text, length);
    }
    std::abort();
}

} // namespace fuzz
