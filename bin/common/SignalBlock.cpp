#include "bin/common/SignalBlock.h"

namespace Daemon {

SignalBlock::SignalBlock() {
    sigemptyset(&_signals);
    sigaddset(&_signals, SIGHUP);
    sigaddset(&_signals, SIGINT);
    sigaddset(&_signals, SIGTERM);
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
