#include "bench/Mount.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Bench {

namespace {

// Fixed-size, so that a signal handler can walk it without allocating.
struct Live {
    pid_t pid;
    char mountPoint[512];
};
std::array<Live, 16> live{};

void remember(pid_t pid, const std::string& mountPoint) {
    for (Live& l : live)
        if (l.pid == 0) {
            std::snprintf(l.mountPoint, sizeof l.mountPoint, "%s", mountPoint.c_str());
            l.pid = pid;
            return;
        }
}

void forget(pid_t pid) {
    for (Live& l : live)
        if (l.pid == pid)
            l.pid = 0;
}

void pause(double seconds) {
    timespec t{0, static_cast<long>(seconds * 1e9)};
    ::nanosleep(&t, nullptr);
}

// Unmounts as the kernel allows for this user: root directly, others through fusermount3.
bool unmount(const std::string& mountPoint, bool lazy) {
    if (::geteuid() == 0)
        return ::umount2(mountPoint.c_str(), lazy ? MNT_DETACH : 0) == 0;
    pid_t p = ::fork();
    if (p == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("fusermount3", "fusermount3", lazy ? "-uz" : "-u", mountPoint.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    return p > 0 && ::waitpid(p, &status, 0) == p && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool mounted(const std::string& mountPoint, dev_t parentDevice) {
    struct stat st;
    return ::stat(mountPoint.c_str(), &st) == 0 && st.st_dev != parentDevice;
}

// The peak resident set of a process in KiB, 0 when it cannot be read. (The rusage of a reaped
// child would not do: it counts the benchmark's own pages, which the child had before exec.)
long peakOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Whether the child runs its own program yet: until it has exec'd, it is a copy of the
// benchmark, whose pages would count as its own.
bool execed(pid_t pid) {
    char self[PATH_MAX], child[PATH_MAX];
    const ssize_t a = ::readlink("/proc/self/exe", self, sizeof self);
    const ssize_t b =
        ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), child, sizeof child);
    return a > 0 && b > 0 && std::string(self, a) != std::string(child, b);
}

// Waits for the child for at most `seconds`; true when it was reaped.
bool reap(pid_t pid, double seconds) {
    double end = now() + seconds;
    for (;;) {
        int status;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        if (now() > end)
            return false;
        pause(0.002);
    }
}

// The child of this process whose command line is exactly `argv`: a detached daemon, which the
// mount point in its arguments tells apart from every other.
pid_t adopted(const std::vector<std::string>& argv) {
    std::string wanted;
    for (const std::string& a : argv)
        wanted += a + '\0';
    const std::string self = std::to_string(::getpid());
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(line.substr(close + 2));
        std::string state, parent;
        fields >> state >> parent;
        if (parent != self)
            continue;
        std::ifstream cmd(e.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(cmd)), {});
        if (cmdline == wanted)
            return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

} // namespace

double now() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

Mount::Mount(const std::vector<std::string>& argv, std::string mountPoint, bool detaches,
             double timeout)
    : _mountPoint(std::move(mountPoint)) {
    ::mkdir(_mountPoint.c_str(), 0755);
    struct stat parent;
    std::string parentPath = _mountPoint + "/..";
    if (::stat(parentPath.c_str(), &parent) != 0)
        throw std::runtime_error("no mount point " + _mountPoint);

    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    double start = now();
    _pid = ::fork();
    if (_pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (_pid == 0) {
        // Daemons detached by their users write to /dev/null too; their trace lines cost the same.
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    remember(_pid, _mountPoint);
    double lastLook = start;
    for (;;) {
        if (mounted(_mountPoint, parent.st_dev))
            break;
        int status;
        if (::waitpid(_pid, &status, WNOHANG) == _pid) {
            forget(_pid);
            _pid = -1;
            std::string command;
            for (const std::string& a : argv)
                command += (command.empty() ? "" : " ") + a;
            throw std::runtime_error(
                "the daemon ended before mounting (status " +
                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) +
                "): " + command);
        }
        if (now() - start > timeout) {
            stop();
            throw std::runtime_error("no mount after " + std::to_string(timeout) +
                                     " s: " + argv[0]);
        }
        // A daemon that detaches peaks before it forks, so its starter is watched now and
        // then; the peak only grows, so an occasional look misses little.
        if (detaches && now() - lastLook > 0.005 && execed(_pid)) {
            _launcherKiB = std::max(_launcherKiB, peakOf(_pid));
            lastLook = now();
        }
        pause(0.0002);
    }
    _startSeconds = now() - start;
    if (detaches) {
        // The daemon is forked before the mount answers; the process started ends soon after.
        pid_t launcher = _pid;
        // Its peak counts too: it opened the image (and extracted an archive) before forking.
        _launcherKiB = std::max(_launcherKiB, peakOf(launcher));
        bool ended = reap(launcher, 10);
        forget(launcher);
        _pid = ended ? adopted(argv) : -1;
        if (_pid <= 0) {
            if (!ended)
                ::kill(launcher, SIGKILL), reap(launcher, 5);
            if (!unmount(_mountPoint, false))
                unmount(_mountPoint, true);
            throw std::runtime_error("cannot find the detached daemon of " + _mountPoint);
        }
        remember(_pid, _mountPoint);
    }
}

void Mount::adoptDetached() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

Mount::~Mount() {
    stop();
}

long Mount::peakKiB() const {
    if (_pid <= 0)
        return _launcherKiB;
    return std::max(_launcherKiB, peakOf(_pid));
}

void Mount::stop() {
    if (_pid <= 0)
        return;
    if (!unmount(_mountPoint, false))
        unmount(_mountPoint, true);
    if (!reap(_pid, 5)) {
        ::kill(_pid, SIGKILL);
        reap(_pid, 5);
    }
    forget(_pid);
    _pid = -1;
    ::rmdir(_mountPoint.c_str());
}

void Mount::killAll() {
    for (Live& l : live)
        if (l.pid > 0) {
            ::kill(l.pid, SIGKILL);
            ::umount2(l.mountPoint, MNT_DETACH);
        }
}

void Mount::stopAll() {
    for (Live& l : live)
        if (l.pid > 0) {
            if (!unmount(l.mountPoint, false))
                unmount(l.mountPoint, true);
            if (!reap(l.pid, 5)) {
                ::kill(l.pid, SIGKILL);
                reap(l.pid, 5);
            }
            ::rmdir(l.mountPoint);
            l.pid = 0;
        }
}

} // namespace Bench
