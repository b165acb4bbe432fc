#ifndef PELLIX_PELLIX_LOG_H
#define PELLIX_PELLIX_LOG_H

#include <atomic>

namespace Pellix {

// The one logger of the daemons and the library. Trace lines say what each request did and are
// made only while tracing is on (a daemon's "-d"), so that they cost nothing otherwise; errors are
// always written: on standard error in the foreground, to syslog once the daemon is detached (its
// standard error is then /dev/null).
class Log {
public:
    static bool Tracing() { return _tracing.load(std::memory_order_relaxed); }
    static void SetTracing(bool on) { _tracing.store(on, std::memory_order_relaxed); }
    // From now on errors go to syslog under `ident` (kept, not copied: a string literal).
    static void UseSyslog(const char* ident);

    // A trace line; call only when Tracing() (the format work is the caller's to skip).
    static void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void Error(const char* format, ...) __attribute__((format(printf, 1, 2)));

private:
    static std::atomic<bool> _tracing;
    static std::atomic<bool> _syslog;
};

} // namespace Pellix

#endif
