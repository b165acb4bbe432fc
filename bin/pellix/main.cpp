// pellix: serves a ProDOS volume through FUSE.

#include "Device/BlockDevice.h"
#include "ProDOS/ProDOSVolume.h"
#include "bin/common/Program.h"

int main(int argc, char* argv[]) {
    Daemon::Program program{};
    program.name = "pellix";
    program.subtype = "pellix";
    program.usageHeader = "pellix @VERSION@\n\nusage:\npellix [options] disk_image [mountpoint]\n";
    program.formats = {"dc42", "davex", "sdk", "2img", "do", "po", "woz", "nib", "gz"};
    program.usageStream = stderr;
    program.versionStatus = 1;
    program.tracesRequests = true;
    program.commandLineStatus = 1;
    program.open = [](std::shared_ptr<Device::BlockDevice> device, const std::string&) {
        return std::make_unique<ProDOS::ProDOSVolume>(std::move(device));
    };
    return Daemon::run(argc, argv, program);
}
