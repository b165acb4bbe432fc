// pellix_pascal: serves an Apple Pascal volume through FUSE, read-only.

#include "Device/BlockDevice.h"
#include "Pascal/PascalVolume.h"
#include "Pascal/VolumeEntry.h"
#include "bin/common/Program.h"

int main(int argc, char* argv[]) {
    Daemon::Program program{};
    program.name = "pellix_pascal";
    program.subtype = "pellix_pascal";
    program.usageHeader =
        "pellix_pascal @VERSION@\n\nusage:\npellix_pascal [options] diskimage [mountpoint]\n";
    program.formats = {"dc42", "davex", "2img", "sdk", "do", "po", "woz", "nib", "gz"};
    program.usageStream = stdout;
    program.versionStatus = 0;
    program.fsName = "DizuroZA";
    program.readOnlyMount = true;
    program.fallbackMountDirName = "Pascal Volume";
    program.announces = true;
    program.commandLineStatus = 255;
    program.presentation.dotEntries = true;
    program.open = [](std::shared_ptr<Device::BlockDevice> device,
                      const std::string&) -> std::unique_ptr<FS::Volume> {
        std::shared_ptr<Pascal::VolumeEntry> volume = Pascal::VolumeEntry::Open(std::move(device));
        if (!volume)
            return nullptr;
        return std::make_unique<Pascal::PascalVolume>(std::move(volume));
    };
    return Daemon::run(argc, argv, program);
}
