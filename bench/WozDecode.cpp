// Times the decoding of WOZ captures and nibble files, which happens once, when the image is
// opened and before a mount appears.
//
//     woz-decode [runs] [IMAGE...]
//
// A full 140K ProDOS volume is written by the test builder as a WOZ 1, a WOZ 2, a WOZ 2 whose
// 35 tracks are all FLUX timings, a .nib and a .nb2; each (and each IMAGE named) is opened as
// a device (mapping, CRC32, bits to nibbles, sector scan) the given number of times, and the
// best and the median time are printed.

#include "Device/BlockDevice.h"
#include "Device/NibbleDisk.h"
#include "Pellix/Exception.h"
#include "tools/lib/ProDOSBuilder.h"
#include "tools/lib/WozBuilder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Opens the image `runs` times; false (saying why) when it does not open as a nibble disk.
bool Measure(const std::string& label, const std::string& path, int runs) {
    std::vector<double> times;
    unsigned found = 0;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<Device::BlockDevice> device;
        try {
            device = Device::BlockDevice::Open(path.c_str(), File::ReadOnly,
                                               Device::BlockDevice::ImageType(path.c_str(), 0));
        } catch (const Pellix::Exception& e) {
            std::fprintf(stderr, "woz-decode: %s: %s\n", path.c_str(), e.what());
            return false;
        }
        times.push_back(Seconds(start));
        auto* disk = dynamic_cast<Device::NibbleDisk*>(device.get());
        if (!disk) {
            std::fprintf(stderr, "woz-decode: %s: not a nibble or WOZ image\n", path.c_str());
            return false;
        }
        found = disk->sectorsFound();
    }
    std::sort(times.begin(), times.end());
    std::printf("%-34s %9.1fK %8.2fms %8.2fms %8u\n", label.c_str(),
                std::filesystem::file_size(path) / 1024.0, times.front() * 1e3,
                times[times.size() / 2] * 1e3, found);
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    if (runs < 1)
        runs = 1;
    char dirTemplate[] = "/tmp/woz-decode-XXXXXX";
    if (!::mkdtemp(dirTemplate)) {
        std::perror("woz-decode: mkdtemp");
        return 1;
    }
    const std::string dir = dirTemplate;

    // Every block in use, so that no track is mostly zeros.
    Tools::ProDOSBuilder volume("Bench", 280);
    std::vector<uint8_t> data(130000);
    uint32_t x = 88172645u;
    for (auto& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<uint8_t>(x);
    }
    volume.addFile("Data", data);
    Tools::WozBuilder bits(volume.build());
    Tools::WozBuilder flux = bits;
    for (unsigned t = 0; t < 35; ++t)
        flux.fluxTracks.insert(t);

    const struct {
        const char* label;
        const char* name;
        std::vector<uint8_t> bytes;
    } made[] = {
        {"WOZ 1 (bit tracks)", "bits1.woz", bits.woz(1)},
        {"WOZ 2 (bit tracks)", "bits2.woz", bits.woz(2)},
        {"WOZ 2.1 (35 FLUX tracks)", "flux.woz", flux.woz(2)},
        {".nib (35 x 6656 nibbles)", "disk.nib", bits.nib()},
        {".nb2 (35 x 6384 nibbles)", "disk.nb2", bits.nib(6384)},
    };
    std::printf("%-34s %10s %10s %10s %8s\n", "image (decoded when opened)", "size", "best",
                "median", "sectors");
    int status = 0;
    for (const auto& m : made) {
        const std::string path = dir + "/" + m.name;
        Tools::WozBuilder::write(path, m.bytes);
        if (!Measure(m.label, path, runs))
            status = 1;
    }
    for (int i = 2; i < argc; ++i)
        if (!Measure(std::filesystem::path(argv[i]).filename().string(), argv[i], runs))
            status = 1;
    std::filesystem::remove_all(dir);
    return status;
}
