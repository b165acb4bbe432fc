// The memory an open of a ShrinkIt disk archive costs, for archives small and large:
//
//     sdk-memory [gib]
//
// Each archive is opened as a device, as a mount does, in a child process of its own, and the
// growth of that process's peak resident set over the open is printed with the outcome. The
// large archives are sparse files of `gib` GiB (1 by default): a full-size disk behind one large
// file record, and a disk thread whose stored data claim the whole file.

#include "Device/BlockDevice.h"
#include "Device/SDKImage.h"
#include "File/MappedFile.h"
#include "NuFX/Thread.h"
#include "tools/lib/ProDOSBuilder.h"
#include "unit/NuFXTestArchive.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace nufxtest;

namespace {

// A field of /proc/self/status, in KiB.
long StatusKiB(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long value = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':')
            value = std::atol(line + n + 1);
    std::fclose(f);
    return value;
}

struct Result {
    double peakMiB = 0;
    double fileMiB = 0;
    double seconds = 0;
    unsigned blocks = 0;
    char error[200] = {};
};

// The open itself, in a process of its own (a fresh one: a forked child would find the heap
// its parent left, resident already, and reuse it unseen), through a mapping of the file as a
// mount opens it. The peak is reset first, so that only the open counts. The pages of the file
// that the reader touched count in the peak too, though they are the page cache's, which takes
// them back under pressure: they are given apart, from the mapping still held. The result goes
// to standard output as it is in memory.
int OpenAndReport(const char* path) {
    Result r;
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    MappedFile mapped(path, File::ReadOnly);
    // "5" resets the peak resident set to the current one.
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    const long before = StatusKiB("VmRSS");
    const long fileBefore = StatusKiB("RssFile");
    auto start = std::chrono::steady_clock::now();
    try {
        auto device = Device::SDKImage::Open(&mapped, path);
        r.blocks = device ? device->blocks() : 0;
    } catch (const std::exception& e) {
        std::snprintf(r.error, sizeof r.error, "%s", e.what());
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peakMiB = (StatusKiB("VmHWM") - before) / 1024.0;
    r.fileMiB = (StatusKiB("RssFile") - fileBefore) / 1024.0;
    return ::write(1, &r, sizeof r) == sizeof r ? 0 : 1;
}

Result Measure(const std::string& path) {
    Result result;
    int pipes[2];
    if (::pipe(pipes) != 0)
        return result;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipes[1], 1);
        ::close(pipes[0]);
        ::close(pipes[1]);
        ::execl("/proc/self/exe", "sdk-memory", "--open", path.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(pipes[1]);
    if (pid > 0) {
        if (::read(pipes[0], &result, sizeof result) != sizeof result)
            std::snprintf(result.error, sizeof result.error, "(the measuring process failed)");
        ::waitpid(pid, nullptr, 0);
    }
    ::close(pipes[0]);
    return result;
}

// Writes bytes, with `hole` bytes of nothing in place of the `skipped` bytes at `at`.
bool WriteSparse(const std::string& path, const std::string& bytes, size_t at, size_t skipped,
                 uint64_t hole) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = ::pwrite(fd, bytes.data(), at, 0) == static_cast<ssize_t>(at);
    const std::string rest = bytes.substr(at + skipped);
    ok = ok && ::pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(at + hole)) ==
                   static_cast<ssize_t>(rest.size());
    ok = ok && ::ftruncate(fd, static_cast<off_t>(at + hole + rest.size())) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok;
}

void Print(const char* what, const std::string& path, const Result& r) {
    FILE* f = std::fopen(path.c_str(), "r");
    double size = 0;
    if (f) {
        std::fseek(f, 0, SEEK_END);
        size = static_cast<double>(std::ftell(f)) / 1048576.0;
        std::fclose(f);
    }
    std::printf("%-40s %8.1fM %8.1fM %8.1fM %8.1fM %7.3fs  %s\n", what, size, r.peakMiB, r.fileMiB,
                r.peakMiB - r.fileMiB, r.seconds,
                r.error[0] ? r.error : (std::to_string(r.blocks) + " blocks").c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--open") == 0)
        return OpenAndReport(argv[2]);
    const uint64_t gib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1;
    if (gib < 1 || gib > 3) {
        std::fprintf(stderr, "sdk-memory: from 1 to 3 GiB\n");
        return 1;
    }
    // Threads give their lengths in 32 bits.
    const uint64_t large = gib << 30;
    char dirTemplate[] = "/tmp/sdk-memory-XXXXXX";
    if (!::mkdtemp(dirTemplate)) {
        std::perror("sdk-memory: mkdtemp");
        return 1;
    }
    const std::string dir = dirTemplate;
    std::printf("%-40s %9s %9s %9s %9s %8s  %s\n", "archive", "size", "peak", "of file", "own",
                "time", "outcome");

    // A full-size disk of text, deflated.
    const std::string image = Text(65536 * 512, 1);
    TestRecord disk = DiskRecord("DISK", NuFX::kFormatDeflate, ZlibDeflate(image, 6), image);
    const std::string plain = dir + "/plain.sdk";
    {
        FILE* f = std::fopen(plain.c_str(), "wb");
        const std::string bytes = BuildArchive({disk});
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
            std::fprintf(stderr, "sdk-memory: cannot write %s\n", plain.c_str());
            return 1;
        }
        std::fclose(f);
    }
    Print("32 MiB disk, deflated", plain, Measure(plain));

    // The same disk behind a file record of `large` bytes that nothing serves.
    {
        TestRecord file = FileRecord("BIG", "x");
        std::string bytes = BuildArchive({file, disk});
        const size_t header = ThreadHeaderAt(kFirstRecord, file, 1);
        Set32(bytes, header + 8, static_cast<uint32_t>(large));
        Set32(bytes, header + 12, static_cast<uint32_t>(large));
        FixRecordCRC(bytes, kFirstRecord, file);
        const size_t data = ThreadHeaderAt(kFirstRecord, file, 2) + 32;
        const std::string path = dir + "/behind.sdk";
        if (!WriteSparse(path, bytes, data, 1, large))
            return 1;
        Print(("32 MiB disk behind a " + std::to_string(gib) + " GiB file record").c_str(), path,
              Measure(path));
        ::unlink(path.c_str());
    }

    // A disk thread whose stored data are the whole large file (of zeros: no zlib stream).
    {
        TestRecord bad = DiskRecord("DISK", NuFX::kFormatDeflate, "x", image);
        std::string bytes = BuildArchive({bad});
        const size_t header = ThreadHeaderAt(kFirstRecord, bad, 1);
        Set32(bytes, header + 12, static_cast<uint32_t>(large));
        FixRecordCRC(bytes, kFirstRecord, bad);
        const size_t data = ThreadHeaderAt(kFirstRecord, bad, 2) + 32;
        const std::string path = dir + "/claims.sdk";
        if (!WriteSparse(path, bytes, data, 1, large))
            return 1;
        Print(("disk thread storing " + std::to_string(gib) + " GiB").c_str(), path, Measure(path));
        ::unlink(path.c_str());
    }
    ::unlink(plain.c_str());
    ::rmdir(dir.c_str());
    return 0;
}
