#include "bench/WriteBench.h"

#include "bench/Mount.h"
#include "bench/Process.h"
#include "tools/lib/PascalBuilder.h"
#include "tools/lib/ProDOSBuilder.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Bench {

namespace {

// The largest file ProDOS holds: its size is three bytes.
constexpr uint64_t kLargeBytes = (uint64_t{1} << 24) - 1;
// At 512 bytes a block this is just under 32 MiB, so the 16 MiB file fits.
constexpr unsigned kVolumeBlocks = 65535;

// These labels are also the keys of the Sampler's rows: cycle() stores under them and
// printRatios() looks them up, so both must use the same constants.
const char kTmpfs[] = "tmpfs";
const char kCeiling[] = "do-nothing FUSE -w";
const char kOurs[] = "pellix -w";
const char kOursAlone[] = "pellix -w, before unmount";

const char kPascalOurs[] = "pellix_pascal -w";
const char kPascalAlone[] = "pellix_pascal -w, before unmount";

const char kLarge[] = "cp one 16 MiB file";
const char kTree[] = "cp -r the small files";
const char kSmallWrites[] = "dd bs=4k, one 16 MiB file";
const char kPascalLarge[] = "Pascal 800K: cp the largest file it holds";
const char kPascalTree[] = "Pascal 800K: cp -r 77 small text files";
const char kPascalCompact[] = "Pascal 800K: cp that compacts a fragmented volume";

// An 800 KiB Pascal volume: 1,600 blocks, the directory in 2-5.
constexpr unsigned kPascalBlocks = 1600;
constexpr unsigned kPascalFiles = 77;
constexpr unsigned kPieces = 39;      // files of the fragmented volume, each after a gap
constexpr unsigned kPieceBlocks = 20; // each, with as many free blocks before it

const char* whatOf(int copy) {
    static const char* const names[] = {kLarge,       kTree,       kSmallWrites,
                                        kPascalLarge, kPascalTree, kPascalCompact};
    return names[copy];
}

double mib(uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Runs a command to its end; throws with the first line it wrote to its standard error when it
// fails. The wait is not bounded here: the caller's watchdog kills the daemon a hung command is
// blocked in, which ends the command too.
void runCommand(const std::vector<std::string>& argv, const std::string& errors) {
    const int status = waitFor(spawn(argv, "", "", errors));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return;
    std::ifstream in(errors);
    std::string line;
    std::getline(in, line);
    std::string command;
    for (const std::string& a : argv)
        command += (command.empty() ? "" : " ") + a;
    // The number is the raw wait status, not the exit code: on Linux a command that exits with 1
    // shows as 256.
    throw std::runtime_error(command + " failed (status " + std::to_string(status) + ")" +
                             (line.empty() ? "" : ": " + line));
}

// Unmounts and waits for the daemon to end, so that whatever it writes on its way out is
// counted; throws unless it ended by itself with status 0.
void unmountAndWait(Mount& m) {
    const pid_t pid = m.pid();
    const double end = now() + 10;
    for (;;) {
        if (::geteuid() == 0 ? ::umount2(m.root().c_str(), 0) == 0
                             : waitFor(spawn({"fusermount3", "-u", m.root()})) == 0)
            break;
        // Busy only for as long as the kernel still holds the last file the copy closed.
        if (now() > end)
            throw std::runtime_error("cannot unmount " + m.root() + ": " + std::strerror(errno));
        timespec t{0, 1000000};
        ::nanosleep(&t, nullptr);
    }
    const int status = waitFor(pid);
    // What remains (the mount point) is for stop(), which finds the daemon already reaped.
    m.stop();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the daemon of " + m.root() + " ended " +
                                 (WIFSIGNALED(status)
                                      ? std::string("on ") + strsignal(WTERMSIG(status))
                                      : "with status " + std::to_string(WEXITSTATUS(status))));
}

// Deterministic and incompressible, with no block of zeros a copy could skip as a hole.
void writeRandomFile(const std::string& path, uint64_t size) {
    std::string bytes(size, '\0');
    uint64_t state = 0x9e3779b97f4a7c15u;
    // The file is made in memory eight bytes at a time. 16,777,215 is not a multiple of eight, so
    // the last step uses only seven bytes of its word.
    for (uint64_t i = 0; i < size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        for (uint64_t j = 0; j < 8 && i + j < size; ++j)
            bytes[i + j] = static_cast<char>(state >> (8 * j));
    }
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// A tmpfs of the benchmark's own, taken down however the section ends.
struct Tmpfs {
    std::string path;
    bool mounted = false;
    int error = 0;
    // A mount that fails does not throw: the reason is kept in `error`, and run() leaves this
    // target out and prints it.
    explicit Tmpfs(std::string p) : path(std::move(p)) {
        fs::create_directories(path);
        mounted = ::mount("bench-tmpfs", path.c_str(), "tmpfs", 0, "size=256m,mode=0755") == 0;
        error = mounted ? 0 : errno;
    }
    ~Tmpfs() {
        // A detaching unmount works even while something still uses the mount, and it uncovers the
        // directory for rmdir.
        if (mounted)
            ::umount2(path.c_str(), MNT_DETACH);
        ::rmdir(path.c_str());
    }
};

} // namespace

WriteBench::WriteBench(Sampler& sampler, std::string pellix, std::string nullfs, std::string work,
                       std::string smallTree, std::string pascal)
    : _sampler(sampler), _pellix(std::move(pellix)), _nullfs(std::move(nullfs)),
      _work(std::move(work)), _smallTree(std::move(smallTree)), _pascal(std::move(pascal)) {}

// Each call gives a new path. A cycle on pellix uses two: one for the copy and one for verify().
std::string WriteBench::mountPoint() {
    return _work + "/wmnt" + std::to_string(++_mounts);
}

std::vector<std::string> WriteBench::command(Copy copy, const std::string& into) const {
    if (copy == Copy::Large)
        return {"cp", _large, into + "/BIG"};
    if (copy == Copy::Tree)
        return {"cp", "-r", _smallTree + "/.", into + "/"};
    if (copy == Copy::PascalLarge)
        return {"cp", _pascalLarge, into + "/BIG"};
    if (copy == Copy::PascalTree)
        return {"cp", "-r", _pascalTree + "/.", into + "/"};
    if (copy == Copy::PascalCompact)
        return {"cp", _pascalFill, into + "/FILL"};
    return {"dd", "if=" + _large, "of=" + into + "/DD", "bs=4k", "status=none"};
}

void WriteBench::preparePascal() {
    _pascalLarge = _work + "/PascalWrite.big";
    _pascalTree = _work + "/PascalWrite.tree";
    _pascalFill = _work + "/PascalWrite.fill";
    _pascalBlank = _work + "/PascalWrite-blank.po";
    _pascalFragmented = _work + "/PascalWrite-fragmented.po";
    // Every block after the directory.
    writeRandomFile(_pascalLarge, uint64_t(kPascalBlocks - 6) * 512);
    fs::remove_all(_pascalTree);
    fs::create_directories(_pascalTree);
    for (unsigned i = 0; i < kPascalFiles; ++i) {
        std::string text;
        for (unsigned n = 0; n < 40 + i; ++n)
            text += std::string(n % 9, ' ') + "writeln('" + std::to_string(i) + "', " +
                    std::to_string(n) + ");\n";
        std::ofstream(_pascalTree + "/F" + std::to_string(i) + ".TEXT") << text;
    }
    Tools::PascalBuilder("PWRITE", kPascalBlocks).write(_pascalBlank);
    Tools::PascalBuilder fragmented("PWRITE", kPascalBlocks);
    for (unsigned i = 0; i < kPieces; ++i)
        fragmented.addFile("P" + std::to_string(i), 5, std::string(kPieceBlocks * 512, 'p'))
            .gapBefore = kPieceBlocks;
    fragmented.write(_pascalFragmented);
    // More than any free run, less than all of them together.
    const unsigned free = kPascalBlocks - 6 - kPieces * kPieceBlocks;
    writeRandomFile(_pascalFill, uint64_t(free - 4) * 512);
}

void WriteBench::verify(Copy copy, const std::string& image) {
    const std::string errors = _work + "/write-errors.txt";
    const bool p = pascal(copy);
    runCommand({p ? _pascal : _pellix, "--check", image}, errors);
    std::string mp = mountPoint();
    Mount m(p ? std::vector<std::string>{_pascal, "-f", image, mp}
              : std::vector<std::string>{_pellix, image, mp},
            mp, !p);
    if (copy == Copy::Tree || copy == Copy::PascalTree)
        runCommand({"diff", "-r", copy == Copy::Tree ? _smallTree : _pascalTree, mp}, errors);
    else if (copy == Copy::PascalLarge)
        runCommand({"cmp", _pascalLarge, mp + "/BIG"}, errors);
    else if (copy == Copy::PascalCompact)
        runCommand({"cmp", _pascalFill, mp + "/FILL"}, errors);
    else
        runCommand({"cmp", _large, mp + (copy == Copy::Large ? "/BIG" : "/DD")}, errors);
    m.stop();
}

void WriteBench::cycle(Copy copy, Target target, bool keep) {
    const std::string errors = _work + "/write-errors.txt";
    const char* what = whatOf(static_cast<int>(copy));
    const bool tree = copy == Copy::Tree || copy == Copy::PascalTree;
    const bool p = pascal(copy);
    const char* ours = p ? kPascalOurs : kOurs;
    const double amount = copy == Copy::Tree            ? static_cast<double>(_treeFiles)
                          : copy == Copy::PascalTree    ? static_cast<double>(kPascalFiles)
                          : copy == Copy::PascalLarge   ? mib(fs::file_size(_pascalLarge))
                          : copy == Copy::PascalCompact ? mib(fs::file_size(_pascalFill))
                                                        : mib(kLargeBytes);
    const char* unit = tree ? "files/s" : "MiB/s";
    if (target == Target::Tmpfs) {
        const std::string into = _tmpfs + "/into";
        fs::remove_all(into);
        fs::create_directories(into);
        double t0 = now();
        runCommand(command(copy, into), errors);
        double t1 = now();
        fs::remove_all(into);
        if (keep)
            _sampler.add(what, kTmpfs, unit, amount / (t1 - t0));
        return;
    }
    std::string mp = mountPoint();
    std::unique_ptr<Mount> m;
    if (target == Target::Ceiling) {
        m = std::make_unique<Mount>(
            std::vector<std::string>{_nullfs, _emptyManifest, mp, "--timeout=1", "--write"}, mp);
    } else if (p) {
        fs::copy_file(copy == Copy::PascalCompact ? _pascalFragmented : _pascalBlank, _image,
                      fs::copy_options::overwrite_existing);
        m = std::make_unique<Mount>(std::vector<std::string>{_pascal, "-w", "-f", _image, mp}, mp);
    } else {
        fs::copy_file(_blank, _image, fs::copy_options::overwrite_existing);
        m = std::make_unique<Mount>(std::vector<std::string>{_pellix, "-w", _image, mp}, mp, true);
    }
    double t0 = now();
    runCommand(command(copy, mp), errors);
    double t1 = now();
    if (target == Target::Ours)
        _peakKiB[static_cast<int>(copy)] = std::max(_peakKiB[static_cast<int>(copy)], m->peakKiB());
    unmountAndWait(*m);
    double t2 = now();
    if (target == Target::Ours)
        verify(copy, _image);
    if (keep) {
        _sampler.add(what, target == Target::Ours ? ours : kCeiling, unit, amount / (t2 - t0));
        if (target == Target::Ours)
            _sampler.add(what, p ? kPascalAlone : kOursAlone, unit, amount / (t1 - t0));
    }
}

void WriteBench::run() {
    _large = _work + "/Write.big";
    _blank = _work + "/Write-blank.po";
    _image = _work + "/Write.po";
    _emptyManifest = _work + "/Write.manifest";
    writeRandomFile(_large, kLargeBytes);
    Tools::ProDOSBuilder("WRITE", kVolumeBlocks).write(_blank);
    std::ofstream(_emptyManifest).flush();
    _treeFiles = 0;
    unsigned dirs = 0;
    for (const auto& e : fs::recursive_directory_iterator(_smallTree)) {
        _treeFiles += e.is_regular_file();
        dirs += e.is_directory();
    }
    Tmpfs tmpfs(_work + "/tmpfs");
    _tmpfs = tmpfs.path;
    std::vector<Target> targets;
    if (tmpfs.mounted)
        targets.push_back(Target::Tmpfs);
    else
        std::printf("  skipped: tmpfs (cannot mount one: %s)\n", std::strerror(tmpfs.error));
    targets.push_back(Target::Ceiling);
    if (!_pellix.empty())
        targets.push_back(Target::Ours);
    else
        std::printf("  skipped: pellix is not built yet\n");
    std::printf("  into a blank volume of %u blocks: one file of %llu bytes; %u files in %u "
                "directories\n",
                kVolumeBlocks, static_cast<unsigned long long>(kLargeBytes), _treeFiles, dirs);
    std::fflush(stdout);

    std::vector<Copy> copies{Copy::Large, Copy::Tree, Copy::SmallWrites};
    std::vector<Target> pascalTargets = targets;
    if (!_pascal.empty()) {
        preparePascal();
        copies.insert(copies.end(), {Copy::PascalLarge, Copy::PascalTree, Copy::PascalCompact});
        if (_pellix.empty())
            pascalTargets.push_back(Target::Ours);
    } else {
        std::printf("  skipped: pellix_pascal is not built yet\n");
    }
    for (Copy copy : copies) {
        const std::vector<Target>& these = pascal(copy) ? pascalTargets : targets;
        for (Target t : these)
            _sampler.bounded([&] { cycle(copy, t, false); });
        const double start = now();
        for (unsigned i = 0; i < _sampler.reps() && (i == 0 || now() - start < 60); ++i)
            for (Target t : these)
                _sampler.bounded([&] { cycle(copy, t, true); });
    }
    fs::remove(_image);
    if (!_pellix.empty())
        std::printf("  pellix -w peak memory (VmHWM): %ld KiB (%s), %ld KiB (%s), %ld KiB (%s)\n",
                    _peakKiB[0], kLarge, _peakKiB[1], kTree, _peakKiB[2], kSmallWrites);
    if (!_pascal.empty())
        std::printf("  pellix_pascal -w peak memory (VmHWM): %ld KiB (%s), %ld KiB (%s), %ld KiB "
                    "(%s)\n",
                    _peakKiB[3], kPascalLarge, _peakKiB[4], kPascalTree, _peakKiB[5],
                    kPascalCompact);
}

void WriteBench::printRatios(const Sampler& s) {
    auto ratio = [&s](const char* what, const char* ours, const char* other) {
        double a = s.median(what, ours), b = s.median(what, other);
        if (a <= 0 || b <= 0)
            return std::string("-");
        char buf[32];
        // Small ratios keep their first figures rather than showing as 0.00.
        std::snprintf(buf, sizeof buf, a / b < 0.1 ? "%.3f" : "%.2f", a / b);
        return std::string(buf);
    };
    std::printf("\nWriting: ratios of speed, ours / other (above 1: ours is faster), from the "
                "medians; FUSE times run to the end of the unmount\n");
    std::printf("%-56s %10s %10s\n", "measurement", "/ ceiling", "/ tmpfs");
    for (const char* what :
         {kLarge, kTree, kSmallWrites, kPascalLarge, kPascalTree, kPascalCompact}) {
        const bool p = std::string(what).rfind("Pascal", 0) == 0;
        for (const char* who : {p ? kPascalOurs : kOurs, p ? kPascalAlone : kOursAlone})
            std::printf("%-56s %10s %10s\n", (std::string(who) + ": " + what).c_str(),
                        ratio(what, who, kCeiling).c_str(), ratio(what, who, kTmpfs).c_str());
        std::printf("%-56s %10s %10s  (the FUSE cost)\n",
                    (std::string(kCeiling) + ": " + what).c_str(), "-",
                    ratio(what, kCeiling, kTmpfs).c_str());
    }
}

} // namespace Bench
