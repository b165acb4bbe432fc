#ifndef PELLIX_BENCH_MOUNT_H
#define PELLIX_BENCH_MOUNT_H

#include <string>
#include <sys/types.h>
#include <vector>

namespace Bench {

// One FUSE daemon started in the foreground as a child of the benchmark, on a mount point of its
// own. The mount is taken down by stop() or the destructor, and by stopAll() from a signal
// handler or at exit, so that no run leaves a mount behind, whatever fails.
class Mount {
public:
    // Starts `argv` (argv[0] is the program's path) and waits until `mountPoint` answers as the
    // root of a new file system, for at most `timeout` seconds. Throws std::runtime_error when
    // the daemon exits first or the time runs out.
    // A daemon that `detaches` forks itself away, as users run it: the process started exits
    // and the daemon itself, which the benchmark adopts as subreaper, is the one followed.
    Mount(const std::vector<std::string>& argv, std::string mountPoint, bool detaches = false,
          double timeout = 30);
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    const std::string& root() const { return _mountPoint; }
    pid_t pid() const { return _pid; }
    // Seconds from starting the daemon to the first answer from the mount.
    double startSeconds() const { return _startSeconds; }
    // The daemon's peak resident set so far, in KiB (0 when unknown); for a daemon that
    // detached, the larger of its own and that of the process that started it.
    long peakKiB() const;

    // Unmounts and waits for the daemon to end (killing it when it does not).
    void stop();

    // Makes this process the parent of the daemons that detach; call once, first.
    static void adoptDetached();
    // Kills every running daemon and detaches every mount; async-signal-safe.
    static void killAll();
    // killAll(), then reaps: for exit paths.
    static void stopAll();

private:
    std::string _mountPoint;
    pid_t _pid = -1;
    double _startSeconds = 0;
    long _launcherKiB = 0;
};

// Monotonic seconds.
double now();

} // namespace Bench

#endif
