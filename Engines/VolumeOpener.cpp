#include "Engines/VolumeOpener.h"

#include "DOS/DOSVolume.h"
#include "DOS/Disk.h"
#include "Device/BlockDevice.h"
#include "Pascal/PascalVolume.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Log.h"
#include "ProDOS/ProDOSVolume.h"

namespace Engines {

std::unique_ptr<FS::Volume> VolumeOpener::Open(Device::FileSystem fs,
                                               std::shared_ptr<Device::BlockDevice> device,
                                               const std::string& image, const char* program) {
    switch (fs) {
    case Device::FileSystem::ProDOS:
        return std::make_unique<ProDOS::ProDOSVolume>(std::move(device));
    case Device::FileSystem::Pascal: {
        std::shared_ptr<Pascal::VolumeEntry> volume = Pascal::VolumeEntry::Open(std::move(device));
        if (!volume)
            return nullptr;
        return std::make_unique<Pascal::PascalVolume>(std::move(volume));
    }
    case Device::FileSystem::DOS33: {
        if (!DOS::Disk::Probe(device))
            return nullptr;
        auto volume = std::make_unique<DOS::DOSVolume>(std::move(device), image);
        // Damage is served around, not refused: say what was found, once.
        for (const std::string& line : volume->disk()->damage())
            Pellix::Log::Error("%s: damaged volume: %s\n", program, line.c_str());
        return volume;
    }
    default:
        return nullptr;
    }
}

} // namespace Engines
