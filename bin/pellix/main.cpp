// pellix: serves a ProDOS volume through FUSE.

#include "Device/BlockDevice.h"
#include "Engines/VolumeOpener.h"
#include "ProDOS/Check.h"
#include "ProDOS/ProDOSWritableVolume.h"
#include "bin/common/Program.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// pellix --check [--partition=N] disk_image: the check of a volume, without mounting it.
int check(int argc, char* argv[]) {
    const char* image = nullptr;
    unsigned partition = 0;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        char* end = nullptr;
        if (std::strcmp(arg, "--check") == 0)
            continue;
        if (std::strncmp(arg, "--partition=", 12) == 0) {
            const unsigned long n = std::strtoul(arg + 12, &end, 10);
            if (end == arg + 12 || *end != 0 || n == 0 || n > 0xFFFF) {
                std::fprintf(stderr, "pellix: --partition takes a partition number from 1\n");
                return 1;
            }
            partition = static_cast<unsigned>(n);
        } else if (arg[0] == '-' || image) {
            std::fprintf(stderr, "pellix: usage: pellix --check [--partition=N] disk_image\n");
            return 1;
        } else {
            image = arg;
        }
    }
    if (!image) {
        std::fprintf(stderr, "pellix: usage: pellix --check [--partition=N] disk_image\n");
        return 1;
    }
    return ProDOS::Check::Image(image, stdout, partition);
}

} // namespace

int main(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--check") == 0)
            return check(argc, argv);

    Daemon::Program program{};
    program.name = "pellix";
    program.subtype = "pellix";
    program.usageHeader = "pellix @VERSION@\n\nusage:\npellix [options] disk_image [mountpoint]\n"
                          "pellix --check [--partition=N] disk_image\n";
    program.formats = {"dc42", "davex", "sdk", "2img", "do", "po", "woz", "nib", "gz"};
    program.usageStream = stderr;
    program.tracesRequests = true;
    program.commandLineStatus = 1;
    program.open = [](std::shared_ptr<Device::BlockDevice> device, const std::string& image) {
        return Engines::VolumeOpener::Open(Device::FileSystem::ProDOS, std::move(device), image,
                                           "pellix");
    };
    program.openWritable = [](std::shared_ptr<Device::BlockDevice> device) {
        return std::make_unique<ProDOS::ProDOSWritableVolume>(std::move(device));
    };
    program.extraUsage = {
        "  --check           check the volume's structure and exit (0: sound); every "
        "ProDOS partition, or the one --partition=N names"};
    return Daemon::run(argc, argv, program);
}
