#ifndef PELLIX_TESTS_MOUNT_H
#define PELLIX_TESTS_MOUNT_H

#include "support/TestData.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// Empty when this process can mount FUSE file systems (root, /dev/fuse usable, fusermount3
// found); otherwise why it cannot.
std::string fuseUnavailableReason();
bool fuseAvailable();

// Skips the current test, saying why, when FUSE mounts cannot be made here.
#define PELLIX_REQUIRE_FUSE()                                                                      \
    do {                                                                                           \
        const std::string why_ = ::testsupport::fuseUnavailableReason();                           \
        if (!why_.empty())                                                                         \
            GTEST_SKIP() << "FUSE mounts unavailable: " << why_;                                   \
    } while (0)

// Exit status as a shell shows it: the exit code, or 128 + the signal that ended the process;
// -1 when it could not be told.
int exitStatusOf(int waitStatus);

// The outcome of one daemon run that is expected to end by itself (usage, start-up failures).
struct RunResult {
    int status = -1; // as exitStatusOf; -1 also when the run had to be killed after the timeout
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs the program `program` of binaryDir() with `args`, from `workDir` (the current directory
// when empty), and waits at most `timeoutSeconds` for it to end.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workDir = std::string(), int timeoutSeconds = 30);

// Runs `command` with /bin/sh; its exit status as exitStatusOf.
int shell(const std::string& command);
// `s` quoted for shell(), whatever it holds.
std::string quoted(const std::string& s);
// Runs `pellix --check` on the image, expecting a sound volume; its exit status.
int checkVolume(const std::string& image);

// A daemon serving an image on a fresh mount point, in the foreground, for the life of the
// object. The constructor returns once the mount is really there (or the daemon has given up or
// the time is over: see mounted()); the destructor unmounts with fusermount3 and reaps the
// daemon, killing it when it does not end in time, so a test never hangs here.
class Mount {
public:
    struct Options {
        // Arguments after the image and the mount point.
        std::vector<std::string> args{"-d"};
        // When empty, a fresh directory is the mount point. Otherwise no mount point is given
        // and the daemon is expected to make one named `madeDir` in its working directory.
        std::string madeDir;
        // The daemon's working directory; a fresh one when empty.
        std::string workDir;
        // How long to wait for the mount to appear, and how often to look (0: without pause, to
        // catch the moment it appears).
        int timeoutSeconds = 30;
        int pollMilliseconds = 20;
    };

    // `daemon` is a program of binaryDir(), or an absolute path.
    Mount(const std::string& daemon, const std::string& image);
    Mount(const std::string& daemon, const std::string& image, const Options& options);
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    // True once the file system is mounted on path(), until unmount() or stop().
    bool mounted() const { return _mounted; }
    const std::string& path() const { return _path; }
    std::string file(const std::string& relative) const { return _path + "/" + relative; }
    const std::string& workDir() const { return _workDir; }
    pid_t pid() const { return _pid; }

    // Unmounts with `fusermount3 -u` and waits for the daemon; its exit status (exitStatusOf).
    int unmount();
    // Sends `signal` to the daemon and waits for it to unmount and end; its exit status.
    int stop(int signal);
    // The daemon's exit status once it has ended, -1 before.
    int exitStatus() const { return _status; }
    // True once the daemon has ended (reaps it when it has).
    bool exited();

    std::string stdoutText() const;
    std::string stderrText() const;
    // Standard error once `ready` holds for it, or as it is after `timeoutSeconds`: for what the
    // daemon writes after the request that caused it was answered (a release comes to the
    // daemon after close() has returned).
    std::string stderrOnce(const std::function<bool(const std::string&)>& ready,
                           int timeoutSeconds = 20) const;

private:
    void start(const std::string& daemon, const std::string& image, const Options& options);
    bool waitForMount(int timeoutSeconds, int pollMilliseconds);
    int reap(int timeoutSeconds);

    std::unique_ptr<TempDir> _dir;
    std::string _path;
    std::string _workDir;
    pid_t _pid = -1;
    bool _mounted = false;
    int _status = -1;
};

// True when `path` is a mount point listed in /proc/self/mountinfo.
bool isMountPoint(const std::string& path);

// The `mount` listing's line for the mount point `path` (source, options), empty when none.
std::string mountInfoLine(const std::string& path);

} // namespace testsupport

#endif
