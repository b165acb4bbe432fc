#ifndef PELLIX_BIN_COMMON_SIGNALBLOCK_H
#define PELLIX_BIN_COMMON_SIGNALBLOCK_H

#include <signal.h>

namespace Daemon {

// Holds back the signals that end a daemon (SIGHUP, SIGINT, SIGTERM) while it cannot handle
// them: from making the mount directory until libfuse's handlers are in place, and again from
// removing them until the volume is unmounted and the directory removed. A signal that arrives
// meanwhile waits and is delivered on unblock(): to libfuse's handler, which ends the session
// loop at once, or after clean-up with its usual effect. Without this a signal in those windows
// kills the daemon with the volume still mounted and its directory left behind.
class SignalBlock {
public:
    SignalBlock();  // blocks
    ~SignalBlock(); // restores the mask the process had
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

    void block();
    void unblock();

    // The signals that end a daemon, whose handlers libfuse installs.
    static sigset_t Ending();

private:
    sigset_t _signals;
    sigset_t _previous;
};

} // namespace Daemon

#endif
