// pellix_pascal: serves an Apple Pascal volume through FUSE, read-only.

#include "Device/BlockDevice.h"
#include "Pascal/PascalVolume.h"
#include "Pascal/VolumeEntry.h"
#include "bin/common/Program.h"

int main(int argc, char* argv[]) {
    Daemon::Program program = Daemon::flatVolumeProgram("pellix_pascal");
    program.fsName = "DizuroZA";
    program.fallbackMountDirName = "Pascal Volume";
    // Assigning the lambda opens nothing yet; its caller supplies the device, and the string
    // argument is ignored.
    program.open = [](std::shared_ptr<Device::BlockDevice> device,
                      const std::string&) -> std::unique_ptr<FS::Volume> {
        std::shared_ptr<Pascal::VolumeEntry> volume = Pascal::VolumeEntry::Open(std::move(device));
        // A failed open is passed on as null, so PascalVolume never wraps a null entry.
        if (!volume)
            return nullptr;
        return std::make_unique<Pascal::PascalVolume>(std::move(volume));
    };
    // The result becomes the exit status of the process.
    return Daemon::run(argc, argv, program);
}
