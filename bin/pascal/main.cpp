// pellix_pascal: serves an Apple Pascal volume through FUSE, read-only, or with -w read-write.

#include "Device/BlockDevice.h"
#include "Engines/VolumeOpener.h"
#include "Pascal/Check.h"
#include "Pascal/PascalWritableVolume.h"
#include "bin/common/Program.h"

#include <cstring>

int main(int argc, char* argv[]) {
    // The check of a volume, without mounting it.
    if (argc == 3 && std::strcmp(argv[1], "--check") == 0)
        return Pascal::Check::Image(argv[2], stdout);

    Daemon::Program program = Daemon::flatVolumeProgram("pellix_pascal");
    program.usageHeader += "pellix_pascal --check diskimage\n";
    program.fsName = "DizuroZA";
    program.fallbackMountDirName = "Pascal Volume";
    program.open = [](std::shared_ptr<Device::BlockDevice> device, const std::string& image) {
        return Engines::VolumeOpener::Open(Device::FileSystem::Pascal, std::move(device), image,
                                           "pellix_pascal");
    };
    program.openWritable = [](std::shared_ptr<Device::BlockDevice> device) {
        return std::make_unique<Pascal::PascalWritableVolume>(std::move(device));
    };
    program.extraUsage = {"  --check           check the volume's structure and exit (0: sound)"};
    return Daemon::run(argc, argv, program);
}
