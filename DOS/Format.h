#ifndef PELLIX_DOS_FORMAT_H
#define PELLIX_DOS_FORMAT_H

#include "DOS/SectorAddress.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Device {
class BlockDevice;
}

namespace DOS {

// New DOS 3.3 volumes, as DOS's INIT leaves them: the VTOC at track 17 sector 0, an empty
// catalog of 15 sectors on track 17 (sector 15 down to 1), tracks 0 to 2 marked used for the
// DOS image, every other sector free; allocation to start outward from track 17, upwards.
class Format {
public:
    static constexpr unsigned kImageTracks = 3;
    static constexpr unsigned kSectorsPerTrack = 16;
    // Where the DOS image keeps the name of the program it runs at boot: 30 bytes, high bits
    // set, padded with spaces.
    static constexpr SectorAddress kGreetingSector{1, 9};
    static constexpr unsigned kGreetingOffset = 0x75;

    // Tracks 0 to 2 of a DOS 3.3 system disk, by sector: the DOS image that boots.
    struct SystemImage {
        std::vector<std::array<uint8_t, 256>> sectors; // track * 16 + sector
        std::string greeting; // the name it runs at boot, as stored (empty if none is there)
    };

    // The DOS image of the disk on `device`. Throws a Pellix::Exception saying why when the
    // device holds no 16-sector DOS 3.3 disk, or none with a boot sector.
    static SystemImage ReadSystem(const std::shared_ptr<Device::BlockDevice>& device);
    // EINVAL, saying why, for a volume number outside 1 to 254, tracks outside 35 to 50, or a
    // greeting name DOS cannot hold.
    static void Validate(unsigned volumeNumber, unsigned tracks,
                         const std::optional<std::string>& greeting);
    // Writes the new volume to the device, whose blocks are the disk's ProDOS blocks; with a
    // system image its tracks 0 to 2, and the greeting name when one is given.
    static void Volume(Device::BlockDevice& device, unsigned volumeNumber, unsigned tracks,
                       const SystemImage* system, const std::optional<std::string>& greeting);
};

} // namespace DOS

#endif
