/*
 * Writes printf-style trace and error lines, with one atomic flag choosing between standard error
 * and syslog for errors.
 */
#include "Pellix/Log.h"

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

namespace Pellix {

std::atomic<bool> Log::_tracing{false};
std::atomic<bool> Log::_syslog{false};

void Log::UseSyslog(const char* ident) {
    ::openlog(ident, LOG_PID, LOG_DAEMON);
    // Set after openlog, so an error that sees the flag is logged under the ident.
    _syslog.store(true);
}

void Log::Trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void Log::Error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (_syslog.load())
        ::vsyslog(LOG_ERR, format, args);
    else
        std::vfprintf(stderr, format, args);
    va_end(args);
}

} // namespace Pellix
