// Measures the two daemons on volumes made for the purpose, side by side with what this host can
// do at best (the page cache, and a do-nothing FUSE file system serving the same names and
// sizes) and with a peer (squashfuse over an uncompressed squashfs image of the same files, and
// nulib2 extracting the same ShrinkIt archives), and prints the figures and one table of ratios.
// Writing is measured apart (WriteBench), against tmpfs and the writable do-nothing file system;
// the converted view against the plain mount (ConvertBench).
//
//     pellix_bench --build BUILD_DIR --work TEMP_DIR [--reps N]
//                  [--only large|small|start|pascal|change|write|convert]

#include "bench/ConvertBench.h"
#include "bench/Mount.h"
#include "bench/Process.h"
#include "bench/Sampler.h"
#include "bench/Workload.h"
#include "bench/WriteBench.h"
#include "tools/lib/DOSBuilder.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Bench::Mount;
using Bench::Sampler;
using Bench::spawn;
using Bench::Workload;

namespace {

const char kPageCache[] = "page cache";
// The same bytes from a tmpfs that keeps them in 4 KiB pages, as this kernel keeps a FUSE file's
// cached pages: a host file system may hold a file in large folios, which copy about twice as
// fast, and which no FUSE mount gets. The page cache a FUSE mount can reach.
const char kPageCache4K[] = "page cache, 4 KiB pages";
const char kCeiling[] = "do-nothing FUSE";
// The same with the daemons' default timeouts: the ceiling of ours with the default options.
const char kCeiling1[] = "do-nothing FUSE, timeout=1";
const char kNulib[] = "nulib2 -x";
// Ours with the default options, and with the kernel keeping nothing (as before the caching).
const char kOurs[] = "pellix";
const char kOurs0[] = "pellix, timeout=0";
const char kPascal[] = "pellix_pascal";
const char kPascal0[] = "pellix_pascal, timeout=0";
const char kDos[] = "pellix_dos";
const char kDos0[] = "pellix_dos, timeout=0";
// The peer: squashfuse_ll where it is installed (the low-level one, like ours), else squashfuse.
std::string peerName = "squashfuse";

const char kReadFirst[] = "read every file, fresh mount";
const char kReadAgain[] = "read every file, second time";
const char kStatWalk[] = "stat walk, fresh mount";
const char kStatAgain[] = "stat walk, second time";
const char kLs[] = "ls -lR, fresh mount";
const char kLsAgain[] = "ls -lR, second time";
const char kXattrs[] = "list + read every xattr";
const char kSmall[] = "open/read/close each small file";
const char kSmallAgain[] = "small files, second time";
const char kPascalData[] = "Pascal data files read";
const char kPascalText[] = "Pascal text files read";
const char kStart[] = "start to usable mount";
const char kChangeStale[] = "image written over: stale for";
const char kChange[] = "image written over: shown by";

std::string fail(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Reads every file through the descriptor interface, 128 KiB at a time as cat does, opening
// each relative to its directory so that a path is looked up once per file.
struct FileSet {
    struct Dir {
        std::string path;
        std::vector<std::string> names;
    };
    std::vector<Dir> dirs;
    uint64_t bytes = 0;
    unsigned files = 0;

    static FileSet Of(const Workload& w, bool (*keep)(const Workload::Entry&) = nullptr) {
        FileSet s;
        std::map<std::string, size_t> index;
        for (const Workload::Entry& e : w.entries()) {
            if (e.directory || (keep && !keep(e)))
                continue;
            size_t slash = e.path.rfind('/');
            std::string dir = slash == std::string::npos ? "" : e.path.substr(0, slash);
            auto [it, added] = index.emplace(dir, s.dirs.size());
            if (added)
                s.dirs.push_back(Dir{dir, {}});
            s.dirs[it->second].names.push_back(e.path.substr(slash + 1));
            s.bytes += e.bytes.size();
            ++s.files;
        }
        return s;
    }

    // Returns the bytes read; throws when a file reads short.
    uint64_t read(const std::string& root) const {
        static std::vector<char> buffer(128 * 1024);
        uint64_t total = 0;
        for (const Dir& d : dirs) {
            std::string path = d.path.empty() ? root : root + "/" + d.path;
            int dfd = ::open(path.c_str(), O_PATH | O_DIRECTORY);
            if (dfd < 0)
                throw std::runtime_error(fail("open " + path));
            for (const std::string& name : d.names) {
                int fd = ::openat(dfd, name.c_str(), O_RDONLY);
                if (fd < 0) {
                    ::close(dfd);
                    throw std::runtime_error(fail("open " + path + "/" + name));
                }
                ssize_t n;
                while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
                    total += static_cast<uint64_t>(n);
                ::close(fd);
                if (n < 0) {
                    ::close(dfd);
                    throw std::runtime_error(fail("read " + path + "/" + name));
                }
            }
            ::close(dfd);
        }
        if (total != bytes)
            throw std::runtime_error("read " + std::to_string(total) + " bytes of " +
                                     std::to_string(bytes) + " under " + root);
        return total;
    }
};

// `ls -lR`: every directory listed, every entry stat'ed. Returns the entries seen.
unsigned statWalk(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        throw std::runtime_error(fail("opendir " + dir));
    unsigned count = 0;
    std::vector<std::string> subdirs;
    while (dirent* e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ::closedir(d);
            throw std::runtime_error(fail("stat " + dir + "/" + e->d_name));
        }
        ++count;
        if (S_ISDIR(st.st_mode))
            subdirs.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
    for (const std::string& s : subdirs)
        count += statWalk(s);
    return count;
}

// `getfattr -R -d -m -`: every entry's names listed, every value read, each asked for its size
// first. Returns the calls made.
unsigned xattrWalk(const std::string& root, const Workload& w) {
    unsigned calls = 0;
    std::vector<char> names(4096), value(65536);
    for (const Workload::Entry& e : w.entries()) {
        std::string p = root + "/" + e.path;
        ssize_t n = ::llistxattr(p.c_str(), nullptr, 0);
        if (n < 0)
            throw std::runtime_error(fail("listxattr " + p));
        n = ::llistxattr(p.c_str(), names.data(), names.size());
        if (n < 0)
            throw std::runtime_error(fail("listxattr " + p));
        calls += 2;
        for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(&names[at])) + 1) {
            ssize_t size = ::lgetxattr(p.c_str(), &names[at], nullptr, 0);
            if (size >= 0)
                size = ::lgetxattr(p.c_str(), &names[at], value.data(), value.size());
            if (size < 0)
                throw std::runtime_error(fail(std::string("getxattr ") + &names[at] + " " + p));
            calls += 2;
        }
    }
    return calls;
}

// Waits for a command started by spawn() for at most `timeout` seconds; its wait status.
int finish(pid_t pid, const std::string& what, double timeout = 120) {
    double end = Bench::now() + timeout;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (Bench::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            throw std::runtime_error(what + " took longer than " + std::to_string(timeout) + " s");
        }
        timespec t{0, 200000};
        ::nanosleep(&t, nullptr);
    }
}

bool succeeded(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs a command to its end, with its output thrown away, for at most `timeout` seconds.
void run(const std::vector<std::string>& argv, const std::string& cwd = "", double timeout = 120) {
    int status = finish(spawn(argv, cwd), argv[0], timeout);
    if (!succeeded(status))
        throw std::runtime_error(argv[0] + " failed (status " + std::to_string(status) + ")");
}

// The real `ls -lR`, which besides a stat walk asks each entry for its ACL and security label
// (requests the kernel never caches). Returns the entries, as the caller knows them.
double lsTree(const std::string& root, unsigned entries) {
    run({"ls", "-lR", root});
    return entries;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t colon = dirs.find(':', at);
        if (colon == std::string::npos)
            colon = dirs.size();
        if (::access((dirs.substr(at, colon - at) + "/" + program).c_str(), X_OK) == 0)
            return true;
        at = colon + 1;
    }
    return false;
}

double mib(uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

struct Setup {
    std::string work, pellix, pascal, dos, nullfs, peer;
    bool havePellix = false, havePascal = false, haveDos = false, havePeer = false,
         haveNulib = false;
    int mounts = 0;

    std::string mountPoint() { return work + "/mnt" + std::to_string(++mounts); }
    // pellix detaches, as its users run it (see Mount). `options` go after -o when not empty.
    std::vector<std::string> pellixArgs(const std::string& image, const std::string& mp,
                                        const std::string& options = "") const {
        std::vector<std::string> a{pellix, image, mp};
        if (!options.empty())
            a.insert(a.end(), {"-o", options});
        return a;
    }
    std::vector<std::string> pascalArgs(const std::string& image, const std::string& mp,
                                        const std::string& options = "") const {
        std::vector<std::string> a{pascal, "-f", image, mp};
        if (!options.empty())
            a.insert(a.end(), {"-o", options});
        return a;
    }
    std::vector<std::string> nullArgs(const std::string& manifest, const std::string& mp,
                                      const std::string& timeout = "") const {
        std::vector<std::string> a{nullfs, manifest, mp};
        if (!timeout.empty())
            a.push_back("--timeout=" + timeout);
        return a;
    }
    std::vector<std::string> peerArgs(const std::string& image, const std::string& mp) const {
        return {peer, "-f", image, mp};
    }
};

std::map<std::string, long> peaks;

void notePeak(const std::string& who, const Mount& m) {
    long k = m.peakKiB();
    if (k > peaks[who])
        peaks[who] = k;
}

void skip(const std::string& what) {
    std::printf("  skipped: %s\n", what.c_str());
}

using Args = std::function<std::vector<std::string>(const std::string&)>;
struct System {
    std::string name;
    Args args;                        // empty: the host tree, read from the page cache
    bool xattrs = false;              // serves the extended attributes the walk of them reads
    std::string tree = std::string(); // without args: the tree read, when not the volume's own
};

std::unique_ptr<Mount> mountOf(Setup& setup, const System& sys) {
    std::string mp = setup.mountPoint();
    std::vector<std::string> args = sys.args(mp);
    return std::make_unique<Mount>(args, mp, args[0] == setup.pellix);
}

// Reads every file of a fresh mount, then again; one cycle per system in turn, per run.
void largeReads(Sampler& s, Setup& setup, const std::vector<System>& systems, const FileSet& files,
                const std::string& tree) {
    auto cycle = [&](const System& sys, bool keep) {
        std::unique_ptr<Mount> m;
        std::string root = sys.tree.empty() ? tree : sys.tree;
        if (sys.args) {
            m = mountOf(setup, sys);
            root = m->root();
        }
        double t0 = Bench::now();
        files.read(root);
        double t1 = Bench::now();
        files.read(root);
        double t2 = Bench::now();
        if (m)
            notePeak(sys.name + ", large files", *m);
        if (keep) {
            s.add(kReadFirst, sys.name, "MiB/s", mib(files.bytes) / (t1 - t0));
            s.add(kReadAgain, sys.name, "MiB/s", mib(files.bytes) / (t2 - t1));
        }
    };
    for (const System& sys : systems)
        s.bounded([&] { cycle(sys, false); });
    double start = Bench::now();
    for (unsigned i = 0; i < s.reps() && (i == 0 || Bench::now() - start < 30); ++i)
        for (const System& sys : systems)
            s.bounded([&] { cycle(sys, true); });
}

// One walk of a mount done on a fresh mount and at once again (while what the kernel keeps is
// still within its timeout); `once` returns what it counted, the rate is that per second.
struct Twice {
    const char* first;
    const char* again; // nullptr: only the fresh mount
    const char* unit;
    std::function<double(const std::string& root)> once;
    bool xattrs = false; // only on the systems that serve extended attributes
};

void freshAndAgain(Sampler& s, Setup& setup, const std::vector<System>& systems,
                   const std::vector<Twice>& walks, const std::string& label) {
    auto cycle = [&](const System& sys, const Twice& walk, bool keep) {
        std::unique_ptr<Mount> m = mountOf(setup, sys);
        double t0 = Bench::now();
        double n1 = walk.once(m->root());
        double t1 = Bench::now();
        double n2 = walk.again ? walk.once(m->root()) : 0;
        double t2 = Bench::now();
        notePeak(sys.name + ", " + label, *m);
        if (keep) {
            s.add(walk.first, sys.name, walk.unit, n1 / (t1 - t0));
            if (walk.again)
                s.add(walk.again, sys.name, walk.unit, n2 / (t2 - t1));
        }
    };
    for (const Twice& walk : walks)
        for (const System& sys : systems)
            if (sys.xattrs || !walk.xattrs)
                s.bounded([&] { cycle(sys, walk, false); });
    double start = Bench::now();
    for (unsigned i = 0; i < s.reps() && (i == 0 || Bench::now() - start < 60); ++i)
        for (const Twice& walk : walks)
            for (const System& sys : systems)
                if (sys.xattrs || !walk.xattrs)
                    s.bounded([&] { cycle(sys, walk, true); });
}

// Puts `after` over the image of a mount while an `ls -lR` runs, and runs `ls -lR` again until
// its listing shows the change. The new bytes are written over the old in place, as an emulator
// writes to its disk, or with `cut` as cp does it: the same file, cut to nothing and written
// again. Each run starts from a fresh mount of `before`. Nothing when no listing showed it within
// `limit`; throws when the daemon ended.
struct Shown {
    double stale; // from the end of the write to the start of the first listing showing it
    double shown; // ... to the end of that listing
};

std::optional<Shown> changeShows(
    Setup& setup,
    const std::function<std::vector<std::string>(const std::string& image, const std::string& mp)>&
        args,
    const std::string& before, const std::string& after, const Workload::Rename& rename,
    double limit, bool cut) {
    const std::string image = setup.work + "/changing.img";
    const std::string listing = setup.work + "/listing.txt";
    fs::copy_file(before, image, fs::copy_options::overwrite_existing);
    const std::string newBytes = slurp(after);
    std::string mp = setup.mountPoint();
    std::vector<std::string> a = args(image, mp);
    Mount m(a, mp, a[0] == setup.pellix);
    const std::string gone = " " + rename.before + "\n", come = " " + rename.after + "\n";
    run({"ls", "-lR", m.root()});
    double started = Bench::now();
    pid_t lister = spawn({"ls", "-lR", m.root()}, "", listing);
    {
        std::ofstream out(image, std::ios::binary | (cut ? std::ios::trunc : std::ios::in));
        out.write(newBytes.data(), static_cast<std::streamsize>(newBytes.size()));
        if (!out)
            throw std::runtime_error("cannot write " + image);
    }
    const double written = Bench::now();
    for (;;) {
        // The listing under way while the image changed may see either, or fail on a name that
        // went away; the change has shown once a complete listing has the new name only.
        const int status = finish(lister, "ls -lR");
        const double done = Bench::now();
        const std::string text = slurp(listing);
        if (succeeded(status) && text.find(come) != std::string::npos &&
            text.find(gone) == std::string::npos)
            return Shown{std::max(0.0, started - written), done - written};
        int ended = 0;
        if (::waitpid(m.pid(), &ended, WNOHANG) == m.pid())
            throw std::runtime_error(
                "the daemon ended" +
                (WIFSIGNALED(ended) ? std::string(" on ") + strsignal(WTERMSIG(ended))
                                    : " with " + std::to_string(WEXITSTATUS(ended))) +
                " while the image was " + (cut ? "cut and written again" : "written over"));
        if (done - written > limit)
            return std::nullopt;
        started = Bench::now();
        lister = spawn({"ls", "-lR", m.root()}, "", listing);
    }
}

void printRows(const Sampler& s) {
    std::printf("\n%-34s %-28s %10s %10s %10s  %s\n", "measurement", "system", "median", "min",
                "max", "unit");
    for (const Sampler::Row& r : s.rows())
        std::printf("%-34s %-28s %10.1f %10.1f %10.1f  %s (%zu runs)\n", r.what.c_str(),
                    r.system.c_str(), r.median(), r.min(), r.max(), r.unit.c_str(),
                    r.values.size());
    std::printf("\n%-40s %12s\n", "peak memory (VmHWM)", "KiB");
    for (const auto& [who, kib] : peaks)
        std::printf("%-40s %12ld\n", who.c_str(), kib);
}

std::string ratio(const Sampler& s, const std::string& what, const std::string& ours,
                  const std::string& other, bool time = false) {
    double a = s.median(what, ours), b = s.median(what, other);
    if (a <= 0 || b <= 0)
        return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", time ? b / a : a / b);
    return buf;
}

void printRatios(const Sampler& s) {
    std::printf("\nRatios of speed, ours / other (above 1: ours is faster), from the medians\n");
    std::printf("%-56s %10s %10s %10s  %s\n", "measurement", "/ ceiling",
                ("/ " + peerName.substr(0, 8)).c_str(), "/ nulib2", "target");
    auto line = [](const std::string& what, const std::string& c, const std::string& p,
                   const std::string& n, const char* target) {
        std::printf("%-56s %10s %10s %10s  %s\n", what.c_str(), c.c_str(), p.c_str(), n.c_str(),
                    target);
    };
    struct Measure {
        const char* what;
        const char* target;     // with the default options
        const char* zeroTarget; // with -o timeout=0
        const char* ceiling;    // what the ceiling is for it
    };
    const Measure measures[] = {
        {kReadFirst, "", "", kCeiling},
        {kReadAgain, ">= 0.8 / page cache", "", kPageCache},
        {kStatWalk, ">= 1 / peer", ">= 0.8 / ceiling", kCeiling},
        {kStatAgain, "", "", kCeiling},
        {kLs, ">= 1 / peer", "", kCeiling},
        {kLsAgain, "", "", kCeiling},
        {kSmall, ">= 1 / peer", "", kCeiling},
        {kSmallAgain, "", "", kCeiling},
        {kXattrs, "", "", kCeiling},
    };
    for (const Measure& m : measures)
        for (const char* ours : {kOurs, kOurs0}) {
            const bool zero = ours == kOurs0;
            // With the default options ours is held to the ceiling with the same timeouts.
            const char* of = m.ceiling == kCeiling && !zero ? kCeiling1 : m.ceiling;
            std::string ceiling = ratio(s, m.what, ours, of);
            if (m.ceiling == kPageCache && ceiling != "-")
                ceiling += " pc";
            line(std::string(ours) + ": " + m.what, ceiling, ratio(s, m.what, ours, peerName), "-",
                 zero ? m.zeroTarget : m.target);
        }
    for (const char* who : {kOurs, kCeiling1})
        line(std::string(who) + ": " + kReadAgain,
             ratio(s, kReadAgain, who, kPageCache4K) + " pc4k", "-", "-",
             "(of the page cache in 4 KiB pages)");
    line(std::string("do-nothing FUSE: ") + kReadFirst,
         ratio(s, kReadFirst, kCeiling, kPageCache) + " pc", "-", "-", "(the FUSE cost)");
    line(std::string(kPascal0) + ": " + kPascalData, ratio(s, kPascalData, kPascal0, kCeiling), "-",
         "-", "");
    line(std::string(kPascal0) + ": " + kPascalText, ratio(s, kPascalText, kPascal0, kCeiling), "-",
         "-", "");
    double text = s.median(kPascalText, kPascal0), data = s.median(kPascalData, kPascal0);
    char td[32] = "-";
    if (text > 0 && data > 0)
        std::snprintf(td, sizeof td, "%.2f", text / data);
    line(std::string(kPascal0) + ": text rate / data rate", td, "-", "-", ">= 0.5");
    for (const char* v : {"small", "large"})
        for (const char* c : {"LZW/2", "deflate"}) {
            std::string sys = std::string("pellix, ") + v + " .sdk " + c;
            std::string peer = std::string(kNulib) + ", " + v + " .sdk " + c;
            line(std::string("open ") + v + " .sdk (" + c + ")", "-", "-",
                 ratio(s, kStart, sys, peer, true), ">= 1");
        }
    const std::string ceilingStart = std::string(kCeiling) + ", flat";
    const std::string peerStart = peerName + ", flat";
    for (const std::string who : {"pellix, flat", "pellix_pascal, flat", "pellix_dos, flat"})
        line(who + ": " + kStart, ratio(s, kStart, who, ceilingStart, true),
             ratio(s, kStart, who, peerStart, true), "-", ">= 0.5 / peer");
    // How soon a change shows, against the timeout it must show within.
    for (const auto& [who, limit] : {std::pair<std::string, double>{kOurs, 1.0},
                                     {kOurs0, 0.0},
                                     {kPascal, 1.0},
                                     {kPascal0, 0.0},
                                     {kDos, 1.0},
                                     {kDos0, 0.0}}) {
        const Sampler::Row* row = nullptr;
        for (const Sampler::Row& r : s.rows())
            if (r.what == kChangeStale && r.system == who)
                row = &r;
        char shown[96];
        if (!row)
            std::snprintf(shown, sizeof shown, "no figure: not shown, or not run");
        else
            std::snprintf(shown, sizeof shown, "%.0f ms at most (%s)", row->max(),
                          limit > 0 ? "<= 1000: the timeout" : "the next listing");
        line(who + ": " + kChangeStale, "-", "-", "-", shown);
    }
}

Setup* gSetup;

void onSignal(int sig) {
    Mount::killAll();
    const char msg[] = "pellix_bench: stopped; every mount taken down\n";
    ssize_t ignored = ::write(2, msg, sizeof msg - 1);
    (void)ignored;
    ::_exit(128 + sig);
}

} // namespace

int main(int argc, char** argv) {
    Setup setup;
    gSetup = &setup;
    std::string build;
    unsigned reps = 5;
    // One group of measurements: large, small, start, pascal, change, write or convert.
    std::string only;
    const char usage[] = "usage: pellix_bench --build BUILD_DIR --work TEMP_DIR [--reps N] "
                         "[--only large|small|start|pascal|change|write|convert]\n";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--build") && i + 1 < argc)
            build = argv[++i];
        else if (!std::strcmp(argv[i], "--work") && i + 1 < argc)
            setup.work = argv[++i];
        else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc)
            reps = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        else if (!std::strcmp(argv[i], "--only") && i + 1 < argc)
            only = argv[++i];
        else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    if (build.empty() || setup.work.empty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    Mount::adoptDetached();
    std::atexit([] { Mount::stopAll(); });
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGALRM})
        std::signal(sig, onSignal);
    // The whole run is bounded too, whatever a daemon does.
    ::alarm(900);
    // The same listing work for every system, whatever the caller's locale.
    ::setenv("LC_ALL", "C", 1);

    setup.pellix = build + "/pellix";
    setup.pascal = build + "/pellix_pascal";
    setup.nullfs = build + "/bench/bench_nullfs";
    setup.havePellix = ::access(setup.pellix.c_str(), X_OK) == 0;
    setup.havePascal = ::access(setup.pascal.c_str(), X_OK) == 0;
    setup.dos = build + "/pellix_dos";
    setup.haveDos = ::access(setup.dos.c_str(), X_OK) == 0;
    setup.peer = onPath("squashfuse_ll") ? "squashfuse_ll" : "squashfuse";
    peerName = setup.peer;
    setup.havePeer = onPath(setup.peer) && onPath("mksquashfs");
    setup.haveNulib = onPath("nulib2");
    if (::access(setup.nullfs.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "pellix_bench: no %s; build the bench targets first\n",
                     setup.nullfs.c_str());
        return 1;
    }
    Sampler s(reps, 20, 60);
    const std::string& w = setup.work;
    int failures = 0;
    auto phase = [&](const char* title, const char* group, const std::function<void()>& f) {
        if (!only.empty() && group && only != group)
            return;
        std::printf("%s\n", title);
        std::fflush(stdout);
        try {
            f();
        } catch (const std::exception& e) {
            std::printf("  FAILED: %s\n", e.what());
            ++failures;
            Mount::stopAll();
        }
        std::fflush(stdout);
    };

    Workload large = Workload::LargeFiles(), small = Workload::SmallFiles(),
             pascal = Workload::PascalFiles();
    phase("Making the volumes", nullptr, [&] {
        for (const Workload* v : {&large, &small, &pascal}) {
            std::string base = w + "/" + v->name();
            v->writeImage(base + ".po");
            v->writeTree(base + ".tree");
            v->writeManifest(base + ".manifest");
        }
        // A full DOS 3.3 disk for pellix_dos's start: text and binary files filling its tracks.
        Tools::DOSBuilder dos;
        for (int i = 0; i < 20; ++i)
            dos.addText("TEXT" + std::to_string(i + 1), std::string(3000, 'a' + i % 26));
        dos.write(w + "/DOS.do");
        Tools::DOSBuilder changed;
        for (int i = 0; i < 20; ++i)
            changed.addText(i == 19 ? std::string("CHANGED") : "TEXT" + std::to_string(i + 1),
                            std::string(3000, 'a' + i % 26));
        changed.write(w + "/DOS-changed.do");
        // What is put over the images under a mount.
        Workload::SmallFiles(true).writeImage(w + "/Small-changed.po");
        Workload::PascalFiles(true).writeImage(w + "/BENCH-changed.po");
        if (setup.havePeer)
            for (const Workload* v : {&large, &small})
                run({"mksquashfs", w + "/" + v->name() + ".tree", w + "/" + v->name() + ".sqfs",
                     "-noI", "-noD", "-noF", "-noX", "-noappend", "-no-progress", "-quiet"});
        else
            skip("squashfuse or mksquashfs is not installed");
        if (setup.haveNulib)
            for (const Workload* v : {&large, &small}) {
                // nulib2 names the record after the file it was given, so give it a plain name.
                std::string dir = w + "/" + v->name() + ".pack";
                fs::create_directories(dir);
                fs::copy_file(w + "/" + v->name() + ".po", dir + "/" + v->name() + ".po");
                run({"nulib2", "-ak", "../" + v->name() + "-lzw.sdk", v->name() + ".po"}, dir);
                run({"nulib2", "-akz", "../" + v->name() + "-deflate.sdk", v->name() + ".po"}, dir);
                fs::remove_all(dir);
            }
        else
            skip("nulib2 is not installed");
        std::printf("  large: %u files, %.1f MiB; small: %u files, %zu entries; Pascal: %u files, "
                    "%.1f MiB; peer: %s\n",
                    large.fileCount(), mib(large.fileBytes()), small.fileCount(),
                    small.entries().size(), pascal.fileCount(), mib(pascal.fileBytes()),
                    setup.havePeer ? setup.peer.c_str() : "none");
    });

    // Ours with the default options and with -o timeout=0 beside the ceiling and the peer.
    auto systemsOf = [&](const std::string& volume, bool pageCache) {
        std::vector<System> systems;
        if (pageCache)
            systems.push_back({kPageCache, nullptr});
        systems.push_back({kCeiling,
                           [&, volume](const std::string& mp) {
                               return setup.nullArgs(w + "/" + volume + ".manifest", mp);
                           },
                           true});
        systems.push_back({kCeiling1,
                           [&, volume](const std::string& mp) {
                               return setup.nullArgs(w + "/" + volume + ".manifest", mp, "1");
                           },
                           true});
        // The files carry no extended attributes there: nothing to compare.
        if (setup.havePeer)
            systems.push_back({peerName, [&, volume](const std::string& mp) {
                                   return setup.peerArgs(w + "/" + volume + ".sqfs", mp);
                               }});
        if (!setup.havePellix) {
            skip("pellix is not built yet");
            return systems;
        }
        for (const char* who : {kOurs, kOurs0})
            systems.push_back({who,
                               [&, volume, who](const std::string& mp) {
                                   return setup.pellixArgs(w + "/" + volume + ".po", mp,
                                                           who == kOurs0 ? "timeout=0" : "");
                               },
                               true});
        return systems;
    };

    FileSet largeFiles = FileSet::Of(large), smallFiles = FileSet::Of(small);
    phase("Reading every file of the large volume", "large", [&] {
        std::vector<System> systems = systemsOf("Large", true);
        const std::string pages4K = w + "/Large.pages";
        fs::create_directories(pages4K);
        const bool mounted4K =
            ::mount("pellix-bench", pages4K.c_str(), "tmpfs", 0, "huge=never,size=64m") == 0;
        if (mounted4K) {
            fs::copy(w + "/Large.tree", pages4K, fs::copy_options::recursive);
            systems.insert(systems.begin() + 1, {kPageCache4K, nullptr, false, pages4K});
        } else {
            skip(std::string("a tmpfs for the page cache in 4 KiB pages: ") + std::strerror(errno));
        }
        try {
            largeReads(s, setup, systems, largeFiles, w + "/Large.tree");
        } catch (...) {
            if (mounted4K)
                ::umount2(pages4K.c_str(), MNT_DETACH);
            throw;
        }
        if (mounted4K)
            ::umount2(pages4K.c_str(), 0);
    });

    phase("Walking the volume of small files", "small", [&] {
        const unsigned entries = static_cast<unsigned>(small.entries().size());
        auto walk = [entries](const std::string& root) {
            unsigned n = statWalk(root);
            if (n != entries)
                throw std::runtime_error("stat walk saw " + std::to_string(n) + " entries of " +
                                         std::to_string(entries));
            return static_cast<double>(n);
        };
        const std::vector<Twice> walks{
            {kStatWalk, kStatAgain, "entries/s", walk},
            {kLs, kLsAgain, "entries/s",
             [entries](const std::string& root) { return lsTree(root, entries); }},
            {kSmall, kSmallAgain, "files/s",
             [&smallFiles](const std::string& root) {
                 smallFiles.read(root);
                 return static_cast<double>(smallFiles.files);
             }},
            {kXattrs, nullptr, "calls/s",
             [&small](const std::string& root) { return double(xattrWalk(root, small)); }, true},
        };
        freshAndAgain(s, setup, systemsOf("Small", false), walks, "small files");
    });

    phase("Changing the image under the mount", "change", [&] {
        enum Daemon { kProDOS, kPascalDaemon, kDOS };
        struct Case {
            const char* who;
            bool have;
            std::string options, before, after;
            Daemon daemon;
            Workload::Rename rename;
        };
        const Workload::Rename prodos = Workload::Renamed(Workload::Kind::ProDOS),
                               pascalRename = Workload::Renamed(Workload::Kind::Pascal),
                               dosRename{"TEXT20", "CHANGED"};
        const Case cases[] = {
            {kOurs, setup.havePellix, "", "Small.po", "Small-changed.po", kProDOS, prodos},
            {kOurs0, setup.havePellix, "timeout=0", "Small.po", "Small-changed.po", kProDOS,
             prodos},
            {kPascal, setup.havePascal, "", "BENCH.po", "BENCH-changed.po", kPascalDaemon,
             pascalRename},
            {kPascal0, setup.havePascal, "timeout=0", "BENCH.po", "BENCH-changed.po", kPascalDaemon,
             pascalRename},
            {kDos, setup.haveDos, "", "DOS.do", "DOS-changed.do", kDOS, dosRename},
            {kDos0, setup.haveDos, "timeout=0", "DOS.do", "DOS-changed.do", kDOS, dosRename},
        };
        for (const Case& c : cases) {
            if (!c.have) {
                skip(std::string(c.who) + " is not built yet");
                continue;
            }
            auto args = [&](const std::string& image, const std::string& mp) {
                if (c.daemon == kPascalDaemon)
                    return setup.pascalArgs(image, mp, c.options);
                if (c.daemon == kDOS) {
                    std::vector<std::string> a{setup.dos, image, mp, "-f"};
                    if (!c.options.empty())
                        a.insert(a.end(), {"-o", c.options});
                    return a;
                }
                return setup.pellixArgs(image, mp, c.options);
            };
            // Within the timeout, and room for a busy machine, or it did not show.
            const double limit = 5;
            std::vector<Shown> runs;
            for (unsigned i = 0; i < s.reps(); ++i) {
                std::optional<Shown> r;
                s.bounded([&] {
                    r = changeShows(setup, args, w + "/" + c.before, w + "/" + c.after, c.rename,
                                    limit, false);
                });
                if (!r) {
                    std::printf("  %s: the change did not show within %.0f s\n", c.who, limit);
                    break;
                }
                runs.push_back(*r);
            }
            for (const Shown& r : runs) {
                s.add(kChangeStale, c.who, "ms", r.stale * 1e3);
                s.add(kChange, c.who, "ms", r.shown * 1e3);
            }
            // Once as cp does it, which a daemon reading the image through a mapping may not
            // survive: said, not measured.
            try {
                std::optional<Shown> r;
                s.bounded([&] {
                    r = changeShows(setup, args, w + "/" + c.before, w + "/" + c.after, c.rename,
                                    limit, true);
                });
                if (r)
                    std::printf("  %s: cut and written again: shown after %.0f ms\n", c.who,
                                r->shown * 1e3);
                else
                    std::printf("  %s: cut and written again: not shown within %.0f s\n", c.who,
                                limit);
            } catch (const std::exception& e) {
                std::printf("  %s: cut and written again: %s\n", c.who, e.what());
            }
            Mount::stopAll();
        }
    });

    phase("Starting the daemons", "start", [&] {
        auto start = [&](const std::string& system, auto args) {
            s.measure(kStart, system, "ms", [&] {
                std::string mp = setup.mountPoint();
                std::vector<std::string> a = args(mp);
                Mount m(a, mp, a[0] == setup.pellix);
                notePeak(system, m);
                return m.startSeconds() * 1e3;
            });
        };
        start(std::string(kCeiling) + ", flat",
              [&](const std::string& mp) { return setup.nullArgs(w + "/Small.manifest", mp); });
        if (setup.havePeer)
            start(peerName + ", flat",
                  [&](const std::string& mp) { return setup.peerArgs(w + "/Small.sqfs", mp); });
        if (setup.havePascal)
            start("pellix_pascal, flat",
                  [&](const std::string& mp) { return setup.pascalArgs(w + "/BENCH.po", mp); });
        else
            skip("pellix_pascal is not built yet");
        if (setup.haveDos)
            start("pellix_dos, flat", [&](const std::string& mp) {
                return std::vector<std::string>{setup.dos, w + "/DOS.do", mp, "-f"};
            });
        else
            skip("pellix_dos is not built yet");
        if (!setup.havePellix) {
            skip("pellix is not built yet");
            return;
        }
        start("pellix, flat",
              [&](const std::string& mp) { return setup.pellixArgs(w + "/Small.po", mp); });
        if (!setup.haveNulib)
            return;
        for (const char* v : {"Small", "Large"})
            for (const char* c : {"lzw", "deflate"}) {
                std::string archive = w + "/" + v + "-" + c + ".sdk";
                std::string label = std::string(v == std::string("Small") ? "small" : "large") +
                                    " .sdk " + (c == std::string("lzw") ? "LZW/2" : "deflate");
                start("pellix, " + label,
                      [&](const std::string& mp) { return setup.pellixArgs(archive, mp); });
                s.measure(kStart, std::string(kNulib) + ", " + label, "ms", [&] {
                    std::string dir = w + "/extract";
                    fs::remove_all(dir);
                    fs::create_directories(dir);
                    double t0 = Bench::now();
                    run({"nulib2", "-x", archive}, dir);
                    double t = Bench::now() - t0;
                    fs::remove_all(dir);
                    return t * 1e3;
                });
            }
    });

    phase("Reading the Pascal volume", "pascal", [&] {
        FileSet text = FileSet::Of(pascal, [](const Workload::Entry& e) { return e.text; });
        FileSet data = FileSet::Of(pascal, [](const Workload::Entry& e) { return !e.text; });
        std::vector<std::unique_ptr<Mount>> held;
        std::vector<std::string> systems;
        std::string mp = setup.mountPoint();
        held.push_back(std::make_unique<Mount>(setup.nullArgs(w + "/BENCH.manifest", mp), mp));
        systems.push_back(kCeiling);
        if (setup.havePascal) {
            mp = setup.mountPoint();
            // Without the kernel's cache, so that every run measures the daemon's decoding.
            held.push_back(
                std::make_unique<Mount>(setup.pascalArgs(w + "/BENCH.po", mp, "timeout=0"), mp));
            systems.push_back(kPascal0);
        } else {
            skip("pellix_pascal is not built yet");
        }
        for (const FileSet* set : {&data, &text}) {
            std::vector<Sampler::Contender> c;
            for (size_t i = 0; i < held.size(); ++i) {
                std::string root = held[i]->root();
                c.push_back({systems[i], [root, set] {
                                 double t0 = Bench::now();
                                 set->read(root);
                                 return mib(set->bytes) / (Bench::now() - t0);
                             }});
            }
            s.measureInTurn(set == &data ? kPascalData : kPascalText, "MiB/s", c);
        }
        if (held.size() > 1)
            notePeak(kPascal0, *held[1]);
    });

    phase("Writing into a blank volume", "write", [&] {
        Bench::WriteBench(s, setup.havePellix ? setup.pellix : "", setup.nullfs, w,
                          w + "/Small.tree", setup.havePascal ? setup.pascal : "")
            .run();
    });

    phase("The converted view beside the plain mount", "convert", [&] {
        const char* shared = std::getenv("PELLIX_TESTDATA");
        const std::string testData = shared ? shared : "../shared/testdata";
        Bench::ConvertBench(s, build, w, fs::is_directory(testData) ? testData : "").run();
    });

    printRows(s);
    printRatios(s);
    Bench::WriteBench::printRatios(s);
    Bench::ConvertBench::printRatios(s);
    Mount::stopAll();
    return failures ? 1 : 0;
}
