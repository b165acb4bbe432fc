#include "bin/common/Session.h"

#include "Pellix/Log.h"
#include "bin/common/RequestLoop.h"

namespace Daemon {

int mountAndServe(const char* mountPoint, fuse_args* args, const SessionSettings& settings,
                  SignalBlock& signals) {
    FuseConnection connection(mountPoint, args, *settings.operations, settings.userData);
    if (!connection.mounted())
        return -1;
    int err = fuse_daemonize(settings.foreground ? 1 : 0);
    if (err < 0)
        return err;
    // Detached, standard error is /dev/null: failures must go where someone can see them.
    if (!settings.foreground)
        Pellix::Log::UseSyslog(settings.syslogIdent);
    fuse_session* session = connection.session();
    err = fuse_set_signal_handlers(session);
    if (err < 0)
        return err;
    if (settings.started)
        settings.started(connection);
    signals.unblock();
    // The loop's threads hold the signals back, so they reach this thread.
    if (settings.multithreaded)
        err = RequestLoop(connection).run();
    else
        err = connection.loop();
    signals.block();
    if (settings.stopping)
        settings.stopping();
    fuse_remove_signal_handlers(session);
    return err;
}

} // namespace Daemon
