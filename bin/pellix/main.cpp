// pellix: serves a ProDOS volume through FUSE.

#include "Device/BlockDevice.h"
#include "ProDOS/Check.h"
#include "ProDOS/ProDOSVolume.h"
#include "ProDOS/ProDOSWritableVolume.h"
#include "bin/common/Program.h"

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[]) {
    // The check of a volume, without mounting it.
    if (argc == 3 && std::strcmp(argv[1], "--check") == 0)
        return ProDOS::Check::Image(argv[2], stdout);

    Daemon::Program program{};
    program.name = "pellix";
    program.subtype = "pellix";
    program.usageHeader = "pellix @VERSION@\n\nusage:\npellix [options] disk_image [mountpoint]\n"
                          "pellix --check disk_image\n";
    program.formats = {"dc42", "davex", "sdk", "2img", "do", "po", "woz", "nib", "gz"};
    program.usageStream = stderr;
    program.tracesRequests = true;
    program.commandLineStatus = 1;
    program.open = [](std::shared_ptr<Device::BlockDevice> device, const std::string&) {
        return std::make_unique<ProDOS::ProDOSVolume>(std::move(device));
    };
    program.openWritable = [](std::shared_ptr<Device::BlockDevice> device) {
        return std::make_unique<ProDOS::ProDOSWritableVolume>(std::move(device));
    };
    program.extraUsage = {"  --check           check the volume's structure and exit (0: sound)"};
    return Daemon::run(argc, argv, program);
}
