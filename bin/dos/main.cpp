// pellix_dos: serves a DOS 3.3 volume through FUSE, read-only.

#include "DOS/DOSVolume.h"
#include "DOS/Disk.h"
#include "Device/BlockDevice.h"
#include "Pellix/Log.h"
#include "bin/common/Program.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The image named on the command line, as the skeleton's parse finds it (the first argument
// that is not an option, "-o" taking the next one), made absolute so that it can still be
// looked at once the daemon has left its working directory. Its time is every node's time.
std::string imagePath(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-o") == 0) {
            ++i;
            continue;
        }
        if (argv[i][0] == '-')
            continue;
        char resolved[PATH_MAX];
        return ::realpath(argv[i], resolved) ? std::string(resolved) : std::string(argv[i]);
    }
    return std::string();
}

} // namespace

int main(int argc, char* argv[]) {
    const std::string image = imagePath(argc, argv);
    Daemon::Program program{};
    program.name = "pellix_dos";
    program.subtype = "pellix_dos";
    program.usageHeader = "pellix_dos 0.1\n\nusage:\npellix_dos [options] diskimage [mountpoint]\n";
    program.formats = {"dc42", "davex", "2img", "sdk", "do", "po", "woz", "nib"};
    program.usageStream = stdout;
    program.versionStatus = 0;
    program.readOnlyMount = true;
    program.fallbackMountDirName = "DOS 3.3 Volume";
    program.announces = true;
    program.commandLineStatus = 255;
    program.presentation.dotEntries = true;
    program.open =
        [&image](std::shared_ptr<Device::BlockDevice> device) -> std::unique_ptr<FS::Volume> {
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
