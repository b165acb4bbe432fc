#include "support/Mount.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(20);

// Falls back to a fixed list when PATH is unset or empty. An empty element means the current
// directory, and no match gives an empty string.
std::string findInPath(const std::string& name) {
    const char* env = std::getenv("PATH");
    std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    std::istringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

// A path that can't be resolved, such as one that doesn't exist yet, comes back unchanged.
std::string realPath(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// Mount points in mountinfo have space, tab, newline and backslash written as octal escapes.
std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Needs three more characters; \040 gives 4 * 8 = 32, a space. Anything that isn't three
        // octal digits is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            int value = 0;
            bool octal = true;
            for (size_t j = 1; j <= 3 && octal; ++j) {
                octal = field[i + j] >= '0' && field[i + j] <= '7';
                value = value * 8 + (field[i + j] - '0');
            }
            if (octal) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// Keeps the started program from holding files or devices the test has open, which could keep them
// busy after the test closes them. Where close_range is absent or refused, the loop covers
// descriptors 3 to 1023.
void closeInheritedDescriptors() {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) == 0)
        return;
#endif
    for (int fd = 3; fd < 1024; ++fd)
        ::close(fd);
}

// Starts `argv[0]` with its output in the two files; the child's pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& workDir,
            const std::string& outFile, const std::string& errFile) {
    // Built before the fork so that the child allocates nothing: another thread might have held
    // the allocator's lock at that moment. The pointers borrow the strings of argv, which outlive
    // the call in the parent.
    std::vector<char*> cargv;
    for (const std::string& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The files are opened before the chdir below, so relative output paths refer to the
        // caller's directory.
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Setup failures end with 126 and a failed exec with 127, as a shell reports them. _exit
        // skips the exit handlers and buffers copied from the test process.
        if (in < 0 || out < 0 || err < 0)
            ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        closeInheritedDescriptors();
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0)
            ::_exit(126);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    return pid;
}

// Waits for `pid` at most `timeoutSeconds`; true with its wait status once it has ended.
bool waitFor(pid_t pid, int timeoutSeconds, int* waitStatus) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        // Checked before the deadline, so even a timeout of 0 looks at the child once.
        pid_t r = ::waitpid(pid, waitStatus, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno != EINTR)
            return true; // not our child any more: nothing to wait for
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
}

// Runs fusermount3 with `flags` on `path`, bounded in time; true when it unmounted.
bool fusermount(const std::string& flags, const std::string& path) {
    static const std::string tool = findInPath("fusermount3");
    if (tool.empty())
        return false;
    TempDir scratch;
    pid_t pid = spawn({tool, flags, path}, std::string(), scratch.file("out"), scratch.file("err"));
    int status = 0;
    if (!waitFor(pid, 20, &status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A missing or unreadable file gives an empty string.
std::string readIfThere(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

std::string fuseUnavailableReason() {
    if (::geteuid() != 0)
        return "not running as root";
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    ::close(fd);
    if (findInPath("fusermount3").empty())
        return "fusermount3 not found";
    return std::string();
}

bool fuseAvailable() {
    return fuseUnavailableReason().empty();
}

// Maps a wait status to a shell-like number: the exit code, or 128 plus the signal, so SIGKILL (9)
// gives 137. Anything else gives -1.
int exitStatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}

int shell(const std::string& command) {
    return exitStatusOf(std::system(command.c_str()));
}

// Makes one shell word: each single quote closes the string, adds an escaped quote and opens it
// again.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

int checkVolume(const std::string& image) {
    const RunResult r = runProgram("pellix", {"--check", image});
    // A failed check is recorded against the test, which goes on; the caller also gets the status.
    EXPECT_EQ(r.status, 0) << image << ": " << r.out << r.err;
    return r.status;
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workDir, int timeoutSeconds) {
    TempDir scratch;
    std::vector<std::string> argv{binaryDir() + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult result;
    pid_t pid = spawn(argv, workDir, scratch.file("out"), scratch.file("err"));
    int status = 0;
    if (waitFor(pid, timeoutSeconds, &status)) {
        result.status = exitStatusOf(status);
    } else {
        // The program is killed and its status isn't recorded, but the output it wrote up to then
        // is still returned.
        result.timedOut = true;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    result.out = readIfThere(scratch.file("out"));
    result.err = readIfThere(scratch.file("err"));
    return result;
}

bool isMountPoint(const std::string& path) {
    return !mountInfoLine(path).empty();
}

std::string mountInfoLine(const std::string& path) {
    // The mount table lists resolved paths, so symbolic links in the path must be resolved before
    // comparing.
    const std::string wanted = realPath(path);
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    std::string found;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        // The mount point is the fifth field of a line, after the two ids, the device and the
        // root.
        fields >> id >> parent >> device >> root >> mountPoint;
        // The last mount on a path is the one that is seen there.
        if (unescapeMountField(mountPoint) == wanted)
            found = line;
    }
    return found;
}

Mount::Mount(const std::string& daemon, const std::string& image) {
    start(daemon, image, Options());
}

Mount::Mount(const std::string& daemon, const std::string& image, const Options& options) {
    start(daemon, image, options);
}

void Mount::start(const std::string& daemon, const std::string& image, const Options& options) {
    // Created first, because the default work directory, the mount point and both output files
    // live in it.
    _dir = std::make_unique<TempDir>();
    _workDir = options.workDir;
    if (_workDir.empty()) {
        _workDir = _dir->file("work");
        ::mkdir(_workDir.c_str(), 0755);
    }
    // An absolute path names a daemon of another build tree (a sanitizer build, say).
    const std::string program =
        !daemon.empty() && daemon[0] == '/' ? daemon : binaryDir() + "/" + daemon;
    std::vector<std::string> argv{program, image};
    if (options.madeDir.empty()) {
        _path = _dir->file("mnt");
        ::mkdir(_path.c_str(), 0755);
        argv.push_back(_path);
    } else {
        // Here the mount point is neither created nor passed to the daemon. The work directory is
        // resolved now because realPath leaves a path that doesn't exist yet unchanged, and it
        // would then not match the mount table.
        _path = realPath(_workDir) + "/" + options.madeDir;
    }
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    _pid = spawn(argv, _workDir, _dir->file("stdout"), _dir->file("stderr"));
    _mounted = waitForMount(options.timeoutSeconds, options.pollMilliseconds);
}

bool Mount::waitForMount(int timeoutSeconds, int pollMilliseconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        if (isMountPoint(_path))
            return true;
        // A daemon that detaches ends its first process with 0 while the mount comes up; one
        // that failed ends with anything else.
        if (exited() && _status != 0)
            return false;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMilliseconds));
    }
}

// Asks without blocking whether the first process has ended, and stores its status when this call
// collects it. A pid that can no longer be waited for also counts as ended, with _status left as
// it was.
bool Mount::exited() {
    if (_pid < 0)
        return true;
    if (_status >= 0)
        return true;
    int status = 0;
    pid_t r = ::waitpid(_pid, &status, WNOHANG);
    if (r == _pid) {
        _status = exitStatusOf(status);
        return true;
    }
    return r < 0 && errno != EINTR;
}

// Collects the child, getting firmer in steps: it waits the given time, sends SIGTERM and waits 5
// more seconds, then sends SIGKILL. A status already stored is returned at once.
int Mount::reap(int timeoutSeconds) {
    if (_pid < 0 || _status >= 0)
        return _status;
    int status = 0;
    if (waitFor(_pid, timeoutSeconds, &status)) {
        _status = exitStatusOf(status);
        return _status;
    }
    ::kill(_pid, SIGTERM);
    if (!waitFor(_pid, 5, &status)) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, &status, 0);
    }
    _status = exitStatusOf(status);
    return _status;
}

int Mount::unmount() {
    // A busy mount makes the plain unmount fail; the lazy one detaches it from the tree anyway.
    if (_mounted && !fusermount("-u", _path))
        fusermount("-uz", _path);
    _mounted = false;
    // Comes after the unmount, which is what lets a daemon still serving the mount finish by
    // itself.
    return reap(20);
}

int Mount::stop(int signal) {
    // A child already collected must not be signalled, since its pid may belong to another process
    // by now.
    if (_pid > 0 && _status < 0)
        ::kill(_pid, signal);
    // Waiting first gives the daemon time to unmount before the mount table is checked.
    int status = reap(20);
    // The daemon unmounts itself on the signal; should it not have, do not leave the mount.
    if (isMountPoint(_path))
        fusermount("-uz", _path);
    _mounted = false;
    return status;
}

Mount::~Mount() {
    try {
        unmount();
        // Catches a mount that came up only after waitForMount had given up: _mounted is false
        // then, and unmount doesn't touch it.
        if (isMountPoint(_path))
            fusermount("-uz", _path);
    } catch (...) {
        // Destructors never throw; the temporary directory goes with _dir.
    }
}

std::string Mount::stdoutText() const {
    return readIfThere(_dir->file("stdout"));
}

std::string Mount::stderrText() const {
    return readIfThere(_dir->file("stderr"));
}

// Rereads the whole file on each round until ready accepts the text. On timeout the text so far is
// returned, so the caller must check it again.
std::string Mount::stderrOnce(const std::function<bool(const std::string&)>& ready,
                              int timeoutSeconds) const {
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        std::string text = stderrText();
        if (ready(text) || Clock::now() >= deadline)
            return text;
        std::this_thread::sleep_for(kPoll);
    }
}

} // namespace testsupport
