// Times the extraction of a 32 MiB ShrinkIt disk archive, ours next to nulib2's.
//
//     sdk-extract [runs]
//
// A full-size ProDOS volume (65535 blocks) of text, binary and empty files is archived with
// nulib2 in each compression; each archive is then opened as a device (extraction into
// memory, as a mount does) and extracted by `nulib2 -x`, and the best of the runs of each is
// printed.

#include "Device/BlockDevice.h"
#include "Device/SDKImage.h"
#include "tools/lib/ProDOSBuilder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(size_t n, uint32_t seed, bool text) {
    static const char* kWords[] = {"apple ",  "disk ",    "volume ", "block ", "the ",    "of ",
                                   "ProDOS ", "catalog ", "shrink ", "it ",    "pascal\r"};
    std::vector<uint8_t> v;
    v.reserve(n);
    uint32_t x = seed * 2654435761u + 1;
    while (v.size() < n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        if (!text) {
            v.push_back(static_cast<uint8_t>(x >> 24));
            continue;
        }
        for (const char* w = kWords[(x >> 8) % 11]; *w && v.size() < n; ++w)
            v.push_back(static_cast<uint8_t>(*w));
    }
    return v;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool Shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// Opens with the extraction line kept off the terminal; the device goes at once.
template <typename F> unsigned Quietly(F open) {
    std::fflush(stderr);
    int saved = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
    unsigned blocks = 0;
    try {
        blocks = open()->blocks();
    } catch (...) {
    }
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    return blocks;
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    if (runs < 1)
        runs = 1;
    if (!Shell("command -v nulib2 >/dev/null 2>&1")) {
        std::fprintf(stderr, "sdk-extract: nulib2 is not installed (scripts/setup installs it)\n");
        return 1;
    }
    char dirTemplate[] = "/tmp/sdk-extract-XXXXXX";
    if (!::mkdtemp(dirTemplate)) {
        std::perror("sdk-extract: mkdtemp");
        return 1;
    }
    const std::string dir = dirTemplate;

    // About a third text, a third binary, the rest empty blocks.
    Tools::ProDOSBuilder volume("BENCH", 65535);
    for (int i = 0; i < 40; ++i) {
        volume.addFile("TEXT/T" + std::to_string(i), Bytes(260000, i, true)).fileType = 0x04;
        volume.addFile("BIN/B" + std::to_string(i), Bytes(260000, 100 + i, false));
    }
    const std::string image = dir + "/BENCH.PO";
    volume.write(image);

    std::printf("%-28s %10s %10s %10s\n", "archive (32 MiB disk)", "size", "ours", "nulib2 -x");
    struct Compression {
        const char* name;
        const char* flag;
    };
    const Compression compressions[] = {
        {"LZW/2 (nulib2 -ak)", ""},
        {"uncompressed (-ak0)", "0"},
        {"deflate (-akz)", "z"},
        {"bzip2 (-akzz)", "zz"},
    };
    for (const Compression& c : compressions) {
        const std::string archive = dir + "/bench" + c.flag + ".sdk";
        if (!Shell("cd " + dir + " && nulib2 -ak" + c.flag + " " + archive +
                   " BENCH.PO >/dev/null 2>&1")) {
            std::fprintf(stderr, "sdk-extract: nulib2 -ak%s failed\n", c.flag);
            return 1;
        }
        double ours = 1e9, theirs = 1e9;
        for (int r = 0; r < runs; ++r) {
            auto start = std::chrono::steady_clock::now();
            unsigned blocks = Quietly([&] { return Device::SDKImage::Open(archive.c_str()); });
            ours = std::min(ours, Seconds(start));
            if (blocks != 65535) {
                std::fprintf(stderr, "sdk-extract: extraction gave %u blocks\n", blocks);
                return 1;
            }

            const std::string out = dir + "/out";
            std::filesystem::remove_all(out);
            std::filesystem::create_directory(out);
            start = std::chrono::steady_clock::now();
            if (!Shell("cd " + out + " && nulib2 -x " + archive + " >/dev/null 2>&1")) {
                std::printf("sdk-extract: nulib2 -x failed\n");
                return 1;
            }
            theirs = std::min(theirs, Seconds(start));
        }
        std::printf("%-28s %9.1fM %9.3fs %9.3fs\n", c.name,
                    std::filesystem::file_size(archive) / 1048576.0, ours, theirs);
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
