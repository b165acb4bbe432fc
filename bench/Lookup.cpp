// The cost of a lookup by name through ProDOSVolume in a directory of 10 entries and in one of
// 10,000, beside the cost of the chain walk a lookup used to be (Disk::FindInDirectory). Prints
// figures; asserts nothing.
//
//     build/bench/bench_lookup [ITERATIONS]

#include "Device/BlockDevice.h"
#include "ProDOS/Disk.h"
#include "ProDOS/ProDOSVolume.h"
#include "tools/lib/ProDOSBuilder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double nanosecondsSince(Clock::time_point start, uint64_t count) {
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    return ns / static_cast<double>(count);
}

std::string entryName(unsigned i) {
    return "F" + std::to_string(10000 + i);
}

} // namespace

int main(int argc, char* argv[]) {
    const uint64_t iterations = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
    const unsigned sizes[] = {10, 10000};

    Tools::ProDOSBuilder builder("Bench", 65535);
    for (unsigned size : sizes)
        for (unsigned i = 0; i < size; ++i)
            builder.addFile("D" + std::to_string(size) + "/" + entryName(i), "x");
    char dir[] = "/tmp/pellix-bench-XXXXXX";
    if (!::mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string image = std::string(dir) + "/lookup.po";
    builder.write(image);
    std::shared_ptr<Device::BlockDevice> device =
        Device::BlockDevice::Open(image.c_str(), File::ReadOnly, Device::kImageTypeProDOSOrder);
    ProDOS::ProDOSVolume volume(device);

    std::printf("%-10s %14s %16s %18s\n", "entries", "first (us)", "lookup (ns)",
                "chain walk (ns)");
    uint64_t sink = 0; // used below, so that no lookup is optimised away
    for (unsigned size : sizes) {
        const std::string name = "D" + std::to_string(size);
        const std::optional<FS::NodeInfo> directory = volume.lookup(FS::kRootId, name);
        if (!directory) {
            std::fprintf(stderr, "no directory %s\n", name.c_str());
            return 1;
        }
        // The first lookup lists the directory; every later one uses that listing.
        Clock::time_point start = Clock::now();
        sink += volume.lookup(directory->id, entryName(size - 1))->id;
        const double first = nanosecondsSince(start, 1) / 1000;

        std::vector<std::string> names;
        for (unsigned i = 0; i < 1000; ++i)
            names.push_back(entryName((i * 7919u) % size));
        start = Clock::now();
        for (uint64_t i = 0; i < iterations; ++i)
            sink += volume.lookup(directory->id, names[i % names.size()])->id;
        const double lookup = nanosecondsSince(start, iterations);

        // The walk of the whole chain, the cost each lookup had before the listings were kept.
        FileEntry entry{};
        std::vector<FileEntry> root;
        volume.disk()->ReadVolume(nullptr, &root);
        unsigned keyBlock = 0;
        for (const FileEntry& e : root)
            if (name == e.name)
                keyBlock = e.keyPointer;
        const uint64_t walks = std::max<uint64_t>(iterations / size, 20);
        start = Clock::now();
        for (uint64_t i = 0; i < walks; ++i)
            sink +=
                volume.disk()->FindInDirectory(keyBlock, names[i % names.size()].c_str(), &entry);
        const double walk = nanosecondsSince(start, walks);
        std::printf("%-10u %14.1f %16.1f %18.1f\n", size, first, lookup, walk);
    }
    ::unlink(image.c_str());
    ::rmdir(dir);
    return sink == 0 ? 1 : 0;
}
