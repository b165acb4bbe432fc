// Figures for a mounted ProDOS volume: reading a large tree file, listing a large directory
// with attributes (as `ls -l` does), and looking up and reading many small files. Needs root and
// /dev/fuse, like the end-to-end tests.
//     build/pellix-mount [rounds]

#include "support/Mount.h"
#include "support/TestData.h"
#include "tools/lib/ProDOSBuilder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

constexpr size_t kBigSize = 16 * 1024 * 1024 - 1; // the largest a ProDOS file can be
constexpr unsigned kEntries = 300;

double bestSeconds(int rounds, const std::function<void()>& work) {
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        work();
        std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
        best = std::min(best, d.count());
    }
    return best;
}

size_t readWhole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return 0;
    std::vector<char> buffer(1 << 20);
    size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
        total += static_cast<size_t>(n);
    ::close(fd);
    return total;
}

// What `ls -l` asks of the daemon: the listing, then the attributes of every entry.
size_t listWithAttributes(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return 0;
    size_t count = 0;
    while (dirent* e = ::readdir(d)) {
        struct stat st;
        if (::lstat((dir + "/" + e->d_name).c_str(), &st) == 0)
            ++count;
    }
    ::closedir(d);
    return count;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string why = fuseUnavailableReason();
    if (!why.empty()) {
        std::fprintf(stderr, "pellix-mount: FUSE mounts unavailable: %s\n", why.c_str());
        return 1;
    }
    TempDir dir;
    const std::string image = dir.file("bench.po");
    {
        Tools::ProDOSBuilder b("Bench", 40000);
        std::vector<uint8_t> big(kBigSize);
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
        b.addFile("Big", std::move(big));
        for (unsigned i = 1; i <= kEntries; ++i)
            b.addFile("Many/F" + std::to_string(i), "entry " + std::to_string(i) + "\r");
        b.write(image);
    }
    // Detached, as a user runs it: the trace lines go nowhere.
    Mount::Options options;
    options.args = {};
    Mount m("pellix", image, options);
    if (!m.mounted()) {
        std::fprintf(stderr, "pellix-mount: not mounted: %s\n", m.stderrText().c_str());
        return 1;
    }

    const double read = bestSeconds(rounds, [&] { readWhole(m.file("Big")); });
    const double list = bestSeconds(rounds, [&] { listWithAttributes(m.file("Many")); });
    const double small = bestSeconds(rounds, [&] {
        for (unsigned i = 1; i <= kEntries; ++i)
            readWhole(m.file("Many/F" + std::to_string(i)));
    });
    std::printf("read a %zu-byte tree file       %8.1f ms  %7.1f MB/s\n", kBigSize, read * 1e3,
                kBigSize / read / 1e6);
    std::printf("list %u entries with attributes %8.1f ms  %7.1f us/entry\n", kEntries, list * 1e3,
                list / kEntries * 1e6);
    std::printf("open and read %u small files    %8.1f ms  %7.1f us/file\n", kEntries, small * 1e3,
                small / kEntries * 1e6);
    std::printf("(best of %d rounds)\n", rounds);
    m.unmount();
    return 0;
}
