/*
 * Brackets the session loop with its set-up and clean-up. The steps nest: each runs only if the
 * one before it succeeded, and a failure falls through to undo just what was set up. The result is
 * the loop's own, or that of the step that failed.
 */
#include "bin/common/Session.h"

#include "Pellix/Log.h"
#include "bin/common/RequestLoop.h"

namespace Daemon {

int mountAndServe(const char* mountPoint, fuse_args* args, const SessionSettings& settings,
                  SignalBlock& signals) {
    int err = -1;
    fuse_chan* channel = fuse_mount(mountPoint, args);
    if (!channel)
        return err;
    fuse_session* session = fuse_lowlevel_new(args, settings.operations,
                                              sizeof *settings.operations, settings.userData);
    if (session) {
        // Detaching forks, and a fork carries only the calling thread into the child, so this
        // comes before the loop starts its threads.
        err = fuse_daemonize(settings.foreground ? 1 : 0);
        // Detached, standard error is /dev/null: failures must go where someone can see them.
        if (err >= 0 && !settings.foreground)
            Pellix::Log::UseSyslog(settings.syslogIdent);
        if (err >= 0) {
            err = fuse_set_signal_handlers(session);
            if (err >= 0) {
                fuse_session_add_chan(session, channel);
                if (settings.started)
                    settings.started(channel);
                signals.unblock();
                // The loop's threads hold the signals back, so they reach this thread.
                if (settings.multithreaded)
                    err = RequestLoop(session, channel).run();
                else
                    err = fuse_session_loop(session);
                signals.block();
                if (settings.stopping)
                    settings.stopping();
                fuse_remove_signal_handlers(session);
                fuse_session_remove_chan(channel);
            }
        }
        fuse_session_destroy(session);
    }
    // Reached on failure as well, once the mount was made.
    fuse_unmount(mountPoint, channel);
    return err;
}

} // namespace Daemon
