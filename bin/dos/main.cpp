// pellix_dos: serves a DOS 3.3 volume through FUSE.

#include "DOS/Check.h"
#include "DOS/DOSVolume.h"
#include "DOS/DOSWritableVolume.h"
#include "DOS/Disk.h"
#include "Device/BlockDevice.h"
#include "Pellix/Log.h"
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
    program.open = [](std::shared_ptr<Device::BlockDevice> device,
                      const std::string& image) -> std::unique_ptr<FS::Volume> {
        if (!DOS::Disk::Probe(device))
            return nullptr;
        auto volume = std::make_unique<DOS::DOSVolume>(std::move(device), image);
        // Damage is served around, not refused: say what was found, once.
        for (const std::string& line : volume->disk()->damage())
            Pellix::Log::Error("pellix_dos: damaged volume: %s\n", line.c_str());
        return volume;
    };
    program.openWritable = [](std::shared_ptr<Device::BlockDevice> device) {
        return std::make_unique<DOS::DOSWritableVolume>(std::move(device));
    };
    program.extraUsage = {"  --check           check the volume's structure and exit (0: sound)"};
    return Daemon::run(argc, argv, program);
}
