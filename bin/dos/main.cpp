// pellix_dos: serves a DOS 3.3 volume through FUSE, read-only.

#include "DOS/DOSVolume.h"
#include "DOS/Disk.h"
#include "Device/BlockDevice.h"
#include "Pellix/Log.h"
#include "bin/common/Program.h"

#include <string>

int main(int argc, char* argv[]) {
    Daemon::Program program{};
    program.name = "pellix_dos";
    program.subtype = "pellix_dos";
    program.usageHeader =
        "pellix_dos @VERSION@\n\nusage:\npellix_dos [options] diskimage [mountpoint]\n";
    program.formats = {"dc42", "davex", "2img", "sdk", "do", "po", "woz", "nib", "gz"};
    program.usageStream = stdout;
    program.versionStatus = 0;
    program.readOnlyMount = true;
    program.fallbackMountDirName = "DOS 3.3 Volume";
    program.announces = true;
    program.commandLineStatus = 255;
    program.presentation.dotEntries = true;
    program.open = [](std::shared_ptr<Device::BlockDevice> device,
                      const std::string& image) -> std::unique_ptr<FS::Volume> {
        if (!DOS::Disk::Probe(device))
            return nullptr;
        auto volume = std::make_unique<DOS::DOSVolume>(std::move(device), image);
        // Damage is served around, not refused: say what was found, once.
        for (const std::string& line : volume->disk()->damage())
            Pellix::Log::Error("pellix_dos: damaged volume: %s", line.c_str());
        return volume;
    };
    return Daemon::run(argc, argv, program);
}
