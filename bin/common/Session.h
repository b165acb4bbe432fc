#ifndef PELLIX_BIN_COMMON_SESSION_H
#define PELLIX_BIN_COMMON_SESSION_H

#include "bin/common/FuseConnection.h"

#include "bin/common/SignalBlock.h"

#include <functional>

namespace Daemon {

// How a daemon's session is served once its volume is open.
struct SessionSettings {
    const fuse_lowlevel_ops* operations;
    void* userData;
    bool foreground;    // stay attached to the terminal
    bool multithreaded; // serve with several threads (RequestLoop), not libfuse's one-thread loop
    // Once detached, errors are logged to syslog under this name.
    const char* syslogIdent;
    // Told the channel once the session serves, and told again before it goes.
    std::function<void(FuseConnection&)> started;
    std::function<void()> stopping;
};

// Mounts on `mountPoint`, detaches unless in the foreground, and serves requests until the
// volume is unmounted or the daemon signalled; `signals` is let through only while libfuse's
// handlers are in place. Unmounts before returning; 0 when the loop ended well.
int mountAndServe(const char* mountPoint, fuse_args* args, const SessionSettings& settings,
                  SignalBlock& signals);

} // namespace Daemon

#endif
