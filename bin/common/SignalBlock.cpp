/*
 * Saves the mask found at construction, so unblocking puts that whole mask back: one of the three
 * signals already blocked before then stays blocked.
 */
#include "bin/common/SignalBlock.h"

namespace Daemon {

sigset_t SignalBlock::Ending() {
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGHUP);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    return ending;
}

SignalBlock::SignalBlock() : _signals(Ending()) {
    sigprocmask(SIG_BLOCK, &_signals, &_previous);
}

SignalBlock::~SignalBlock() {
    sigprocmask(SIG_SETMASK, &_previous, nullptr);
}

void SignalBlock::block() {
    sigprocmask(SIG_BLOCK, &_signals, nullptr);
}

void SignalBlock::unblock() {
    sigprocmask(SIG_SETMASK, &_previous, nullptr);
}

} // namespace Daemon
