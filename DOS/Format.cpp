#include "DOS/Format.h"

#include "DOS/Disk.h"
#include "DOS/DiskWriter.h"
#include "DOS/SectorReader.h"
#include "DOS/VTOC.h"
#include "Device/BlockDevice.h"
#include "Pellix/Exception.h"

#include <cerrno>
#include <cstring>

namespace DOS {

namespace {

constexpr unsigned kSectorSize = SectorReader::kSectorSize;
constexpr unsigned kCatalogSectors = 15;
// The DOS 3.3 boot sector's first byte: the number of sectors the boot ROM loads.
constexpr uint8_t kBootSectorMark = 0x01;

void writeSector(Device::BlockDevice& device, SectorAddress address, const uint8_t* bytes) {
    unsigned block = 0, half = 0;
    SectorReader::Locate(address, SectorOrder::Container, &block, &half);
    uint8_t buffer[Device::kBlockSize];
    device.read(block, buffer);
    std::memcpy(buffer + half * kSectorSize, bytes, kSectorSize);
    device.write(block, buffer);
}

} // namespace

Format::SystemImage Format::ReadSystem(const std::shared_ptr<Device::BlockDevice>& device) {
    std::string problem;
    if (!Disk::Probe(device, &problem))
        throw Pellix::Exception("no DOS 3.3 disk: " + problem);
    std::shared_ptr<Disk> disk = Disk::Open(device);
    if (disk->sectorsPerTrack() != kSectorsPerTrack)
        throw Pellix::Exception("not a disk of 16-sector tracks, which DOS boots from");
    SystemImage system;
    system.sectors.resize(kImageTracks * kSectorsPerTrack);
    for (unsigned track = 0; track < kImageTracks; ++track)
        for (unsigned sector = 0; sector < kSectorsPerTrack; ++sector)
            disk->readSector({uint8_t(track), uint8_t(sector)},
                             system.sectors[track * kSectorsPerTrack + sector].data());
    if (system.sectors[0][0] != kBootSectorMark)
        throw Pellix::Exception("its track 0 holds no DOS 3.3 boot sector");
    const uint8_t* greeting =
        system.sectors[kGreetingSector.track * kSectorsPerTrack + kGreetingSector.sector].data() +
        kGreetingOffset;
    bool name = true;
    for (unsigned i = 0; i < FileEntry::kNameLength; ++i)
        name = name && greeting[i] >= 0xA0 && greeting[i] < 0xFF;
    if (name)
        system.greeting = FileEntry::CleanName(greeting);
    return system;
}

void Format::Validate(unsigned volumeNumber, unsigned tracks,
                      const std::optional<std::string>& greeting) {
    if (volumeNumber < 1 || volumeNumber > 254)
        throw Pellix::POSIXException("a DOS volume number is 1 to 254", EINVAL);
    if (tracks < 35 || tracks > VTOC::kMaxTracks)
        throw Pellix::POSIXException("a DOS 3.3 disk has 35 to 50 tracks", EINVAL);
    if (greeting)
        DiskWriter::ValidateName(*greeting);
}

void Format::Volume(Device::BlockDevice& device, unsigned volumeNumber, unsigned tracks,
                    const SystemImage* system, const std::optional<std::string>& greeting) {
    Validate(volumeNumber, tracks, greeting);
    if (device.blocks() < tracks * kSectorsPerTrack / 2)
        throw Pellix::POSIXException("the device is smaller than the disk", ENOSPC);
    uint8_t sector[kSectorSize] = {};
    // Everything but the DOS image and the catalog track starts as zeros.
    for (unsigned track = 0; track < tracks; ++track)
        for (unsigned s = 0; s < kSectorsPerTrack; ++s)
            writeSector(device, {uint8_t(track), uint8_t(s)}, sector);
    if (system) {
        for (unsigned i = 0; i < kImageTracks * kSectorsPerTrack; ++i) {
            std::memcpy(sector, system->sectors[i].data(), kSectorSize);
            const SectorAddress at{uint8_t(i / kSectorsPerTrack), uint8_t(i % kSectorsPerTrack)};
            if (greeting && at == kGreetingSector)
                FileEntry::StoreName(sector + kGreetingOffset, *greeting);
            writeSector(device, at, sector);
        }
    }

    uint8_t vtoc[kSectorSize] = {};
    vtoc[0x00] = 0x04;
    vtoc[0x01] = VTOC::kAddress.track;
    vtoc[0x02] = kCatalogSectors;
    vtoc[0x03] = 3; // the DOS release that made it
    vtoc[0x06] = static_cast<uint8_t>(volumeNumber);
    vtoc[0x27] = VTOC::kPairsPerList;
    vtoc[VTOC::kLastTrackOffset] = VTOC::kAddress.track;
    vtoc[VTOC::kDirectionOffset] = 0x01;
    vtoc[0x34] = static_cast<uint8_t>(tracks);
    vtoc[0x35] = kSectorsPerTrack;
    vtoc[0x36] = kSectorSize & 0xFF;
    vtoc[0x37] = kSectorSize >> 8;
    for (unsigned track = kImageTracks; track < tracks; ++track)
        if (track != VTOC::kAddress.track)
            for (unsigned s = 0; s < kSectorsPerTrack; ++s)
                VTOC::SetFree(vtoc, {uint8_t(track), uint8_t(s)}, kSectorsPerTrack, true);
    for (unsigned s = kCatalogSectors; s >= 1; --s) {
        std::memset(sector, 0, sizeof sector);
        if (s > 1) {
            sector[1] = VTOC::kAddress.track;
            sector[2] = static_cast<uint8_t>(s - 1);
        }
        writeSector(device, {VTOC::kAddress.track, uint8_t(s)}, sector);
    }
    writeSector(device, VTOC::kAddress, vtoc);
}

} // namespace DOS
