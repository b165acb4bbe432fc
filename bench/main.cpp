// Measures the two daemons on volumes made for the purpose, side by side with what this host can
// do at best (the page cache, and a do-nothing FUSE file system serving the same names and
// sizes) and with a peer (squashfuse over an uncompressed squashfs image of the same files, and
// nulib2 extracting the same ShrinkIt archives), and prints the figures and one table of ratios.
//
//     pellix_bench --build BUILD_DIR --work TEMP_DIR [--reps N] [--only large|small|start|pascal]

#include "bench/Mount.h"
#include "bench/Sampler.h"
#include "bench/Workload.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Bench::Mount;
using Bench::Sampler;
using Bench::Workload;

namespace {

const char kPageCache[] = "page cache";
const char kCeiling[] = "do-nothing FUSE";
const char kPeer[] = "squashfuse";
const char kNulib[] = "nulib2 -x";

const char kReadFirst[] = "read every file, fresh mount";
const char kReadAgain[] = "read every file, second time";
const char kStatWalk[] = "stat walk (ls -lR)";
const char kXattrs[] = "list + read every xattr";
const char kSmall[] = "open/read/close each small file";
const char kPascalData[] = "Pascal data files read";
const char kPascalText[] = "Pascal text files read";
const char kStart[] = "start to usable mount";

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

// Runs a command to its end, with its output thrown away, for at most `timeout` seconds.
void run(const std::vector<std::string>& argv, const std::string& cwd = "", double timeout = 120) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (pid < 0)
        throw std::runtime_error(fail("fork"));
    double end = Bench::now() + timeout;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (Bench::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            throw std::runtime_error(argv[0] + " took longer than " + std::to_string(timeout) +
                                     " s");
        }
        timespec t{0, 200000};
        ::nanosleep(&t, nullptr);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed (status " + std::to_string(status) + ")");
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
    std::string work, pellix, pascal, nullfs;
    bool havePellix = false, havePascal = false, havePeer = false, haveNulib = false;
    int mounts = 0;

    std::string mountPoint() { return work + "/mnt" + std::to_string(++mounts); }
    // pellix detaches, as its users run it (see Mount).
    std::vector<std::string> pellixArgs(const std::string& image, const std::string& mp) const {
        return {pellix, image, mp};
    }
    std::vector<std::string> pascalArgs(const std::string& image, const std::string& mp) const {
        return {pascal, "-f", image, mp};
    }
    std::vector<std::string> nullArgs(const std::string& manifest, const std::string& mp) const {
        return {nullfs, manifest, mp};
    }
    std::vector<std::string> peerArgs(const std::string& image, const std::string& mp) const {
        return {"squashfuse", "-f", image, mp};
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
    Args args; // empty: the host tree, read from the page cache
};

// Reads every file of a fresh mount, then again; one cycle per system in turn, per run.
void largeReads(Sampler& s, Setup& setup, const std::vector<System>& systems, const FileSet& files,
                const std::string& tree) {
    auto cycle = [&](const System& sys, bool keep) {
        std::unique_ptr<Mount> m;
        std::string root = tree;
        if (sys.args) {
            std::string mp = setup.mountPoint();
            std::vector<std::string> args = sys.args(mp);
            m = std::make_unique<Mount>(args, mp, args[0] == setup.pellix);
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
    for (unsigned i = 0; i < s.reps() && (i == 0 || Bench::now() - start < 20); ++i)
        for (const System& sys : systems)
            s.bounded([&] { cycle(sys, true); });
}

struct Mounted {
    std::string system;
    const Mount* mount;
    bool xattrs;
};

void smallOps(Sampler& s, const std::vector<Mounted>& mounts, const Workload& w,
              const FileSet& files) {
    const unsigned entries = static_cast<unsigned>(w.entries().size());
    std::vector<Sampler::Contender> walk, xattr, small;
    for (const Mounted& m : mounts) {
        const std::string root = m.mount->root();
        walk.push_back({m.system, [root, entries] {
                            double t0 = Bench::now();
                            unsigned n = statWalk(root);
                            if (n != entries)
                                throw std::runtime_error("stat walk saw " + std::to_string(n) +
                                                         " entries of " + std::to_string(entries));
                            return n / (Bench::now() - t0);
                        }});
        if (m.xattrs)
            xattr.push_back({m.system, [root, &w] {
                                 double t0 = Bench::now();
                                 unsigned n = xattrWalk(root, w);
                                 return n / (Bench::now() - t0);
                             }});
        small.push_back({m.system, [root, &files] {
                             double t0 = Bench::now();
                             files.read(root);
                             return files.files / (Bench::now() - t0);
                         }});
    }
    s.measureInTurn(kStatWalk, "entries/s", walk);
    s.measureInTurn(kXattrs, "calls/s", xattr);
    s.measureInTurn(kSmall, "files/s", small);
}

void printRows(const Sampler& s) {
    std::printf("\n%-34s %-24s %10s %10s %10s  %s\n", "measurement", "system", "median", "min",
                "max", "unit");
    for (const Sampler::Row& r : s.rows())
        std::printf("%-34s %-24s %10.1f %10.1f %10.1f  %s (%zu runs)\n", r.what.c_str(),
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
    std::printf("%-46s %12s %12s %12s  %s\n", "measurement", "/ ceiling", "/ squashfuse",
                "/ nulib2 -x", "target");
    auto line = [](const std::string& what, const std::string& c, const std::string& p,
                   const std::string& n, const char* target) {
        std::printf("%-46s %12s %12s %12s  %s\n", what.c_str(), c.c_str(), p.c_str(), n.c_str(),
                    target);
    };
    line(std::string("pellix: ") + kReadFirst, ratio(s, kReadFirst, "pellix", kCeiling),
         ratio(s, kReadFirst, "pellix", kPeer), "-", ">= 0.7 and >= 1");
    line(std::string("pellix: ") + kReadAgain, ratio(s, kReadAgain, "pellix", kCeiling),
         ratio(s, kReadAgain, "pellix", kPeer), "-", "");
    line(std::string("do-nothing FUSE: ") + kReadFirst,
         ratio(s, kReadFirst, kCeiling, kPageCache) + " of cat", "-", "-", "(the FUSE cost)");
    line(std::string("pellix: ") + kStatWalk, ratio(s, kStatWalk, "pellix", kCeiling),
         ratio(s, kStatWalk, "pellix", kPeer), "-", "reported");
    line(std::string("pellix: ") + kXattrs, ratio(s, kXattrs, "pellix", kCeiling), "-", "-", "");
    line(std::string("pellix: ") + kSmall, ratio(s, kSmall, "pellix", kCeiling),
         ratio(s, kSmall, "pellix", kPeer), "-", "reported");
    line(std::string("pellix_pascal: ") + kPascalData,
         ratio(s, kPascalData, "pellix_pascal", kCeiling), "-", "-", "");
    line(std::string("pellix_pascal: ") + kPascalText,
         ratio(s, kPascalText, "pellix_pascal", kCeiling), "-", "-", "");
    double text = s.median(kPascalText, "pellix_pascal"),
           data = s.median(kPascalData, "pellix_pascal");
    char td[32] = "-";
    if (text > 0 && data > 0)
        std::snprintf(td, sizeof td, "%.2f", text / data);
    line("pellix_pascal: text rate / data rate", td, "-", "-", ">= 0.5");
    for (const char* v : {"small", "large"})
        for (const char* c : {"LZW/2", "deflate"}) {
            std::string sys = std::string("pellix, ") + v + " .sdk " + c;
            std::string peer = std::string(kNulib) + ", " + v + " .sdk " + c;
            line(std::string("open ") + v + " .sdk (" + c + ")", "-", "-",
                 ratio(s, kStart, sys, peer, true), ">= 1");
        }
    line("pellix: start on a flat image",
         ratio(s, kStart, "pellix, flat", std::string(kCeiling) + ", flat", true),
         ratio(s, kStart, "pellix, flat", std::string(kPeer) + ", flat", true), "-", "");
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
    std::string only; // one group of measurements: large, small, start or pascal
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
            std::fprintf(stderr, "usage: pellix_bench --build BUILD_DIR --work TEMP_DIR [--reps N] "
                                 "[--only large|small|start|pascal]\n");
            return 2;
        }
    }
    if (build.empty() || setup.work.empty()) {
        std::fprintf(stderr, "usage: pellix_bench --build BUILD_DIR --work TEMP_DIR [--reps N] "
                             "[--only large|small|start|pascal]\n");
        return 2;
    }
    Mount::adoptDetached();
    std::atexit([] { Mount::stopAll(); });
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGALRM})
        std::signal(sig, onSignal);
    // The whole run is bounded too, whatever a daemon does.
    ::alarm(900);

    setup.pellix = build + "/pellix";
    setup.pascal = build + "/pellix_pascal";
    setup.nullfs = build + "/bench/bench_nullfs";
    setup.havePellix = ::access(setup.pellix.c_str(), X_OK) == 0;
    setup.havePascal = ::access(setup.pascal.c_str(), X_OK) == 0;
    setup.havePeer = onPath("squashfuse") && onPath("mksquashfs");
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
                    "%.1f MiB\n",
                    large.fileCount(), mib(large.fileBytes()), small.fileCount(),
                    small.entries().size(), pascal.fileCount(), mib(pascal.fileBytes()));
    });

    FileSet largeFiles = FileSet::Of(large), smallFiles = FileSet::Of(small);
    phase("Reading every file of the large volume", "large", [&] {
        std::vector<System> systems{{kPageCache, nullptr}};
        systems.push_back({kCeiling, [&](const std::string& mp) {
                               return setup.nullArgs(w + "/Large.manifest", mp);
                           }});
        if (setup.havePeer)
            systems.push_back({kPeer, [&](const std::string& mp) {
                                   return setup.peerArgs(w + "/Large.sqfs", mp);
                               }});
        if (setup.havePellix)
            systems.push_back({"pellix", [&](const std::string& mp) {
                                   return setup.pellixArgs(w + "/Large.po", mp);
                               }});
        else
            skip("pellix is not built yet");
        largeReads(s, setup, systems, largeFiles, w + "/Large.tree");
    });

    phase("Walking the volume of small files", "small", [&] {
        std::vector<std::unique_ptr<Mount>> held;
        std::vector<Mounted> mounts;
        auto mount = [&](const std::string& system, const std::vector<std::string>& args,
                         bool xattrs) {
            held.push_back(std::make_unique<Mount>(args, args.back(), args[0] == setup.pellix));
            mounts.push_back({system, held.back().get(), xattrs});
        };
        mount(kCeiling, setup.nullArgs(w + "/Small.manifest", setup.mountPoint()), true);
        // The files carry no extended attributes there: nothing to compare.
        if (setup.havePeer)
            mount(kPeer, setup.peerArgs(w + "/Small.sqfs", setup.mountPoint()), false);
        if (setup.havePellix)
            mount("pellix", setup.pellixArgs(w + "/Small.po", setup.mountPoint()), true);
        else
            skip("pellix is not built yet");
        smallOps(s, mounts, small, smallFiles);
        for (const Mounted& m : mounts)
            notePeak(m.system + ", small files", *m.mount);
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
            start(std::string(kPeer) + ", flat",
                  [&](const std::string& mp) { return setup.peerArgs(w + "/Small.sqfs", mp); });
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
            held.push_back(std::make_unique<Mount>(setup.pascalArgs(w + "/BENCH.po", mp), mp));
            systems.push_back("pellix_pascal");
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
            notePeak("pellix_pascal", *held[1]);
    });

    printRows(s);
    printRatios(s);
    Mount::stopAll();
    return failures ? 1 : 0;
}
