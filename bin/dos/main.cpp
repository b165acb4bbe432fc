// pellix_dos: serves a DOS 3.3 volume through FUSE.

#include "DOS/Check.h"
#include "DOS/DOSWritableVolume.h"
#include "Device/BlockDevice.h"
#include "Engines/VolumeOpener.h"
#include "bin/common/Program.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char* argv[]) {
    // The check of a volume, without mounting it.
    if (argc == 3 && std::strcmp(argv[1], "--check") == 0)
        return DOS::Check::Image(argv[2], stdout);

    Daemon::Program program = Daemon::flatVolumeProgram("pellix_dos");
    program.usageHeader += "pellix_dos --check diskimage\n";
    program.fallbackMountDirName = "DOS 3.3 Volume";
    program.open = [](std::shared_ptr<Device::BlockDevice> device, const std::string& image) {
        return Engines::VolumeOpener::Open(Device::FileSystem::DOS33, std::move(device), image,
                                           "pellix_dos");
    };
    program.openWritable = [](std::shared_ptr<Device::BlockDevice> device) {
        return std::make_unique<DOS::DOSWritableVolume>(std::move(device));
    };
    program.extraUsage = {"  --check           check the volume's structure and exit (0: sound)"};
    return Daemon::run(argc, argv, program);
}
