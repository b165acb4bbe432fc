#include "DOS/SectorReader.h"

#include "Device/BlockDevice.h"
#include "Device/DOAdaptor.h"
#include "Pellix/Exception.h"

#include <array>
#include <cstring>

namespace DOS {

namespace {

// DOAdaptor::Map gives the DOS sector that half h of block b (of a track) holds, at index
// 2b + h; its inverse finds the half that holds a given DOS sector.
std::array<unsigned, 16> InverseMap() {
    std::array<unsigned, 16> inverse{};
    for (unsigned i = 0; i < 16; ++i)
        inverse[Device::DOAdaptor::Map[i]] = i;
    return inverse;
}

const std::array<unsigned, 16> kContainerPlace = InverseMap();

} // namespace

// Any count but 32 becomes 16. _sectorsPerTrack is declared before _tracks, which divides by it:
// 280 blocks at 8 a track give 35 tracks.
SectorReader::SectorReader(std::shared_ptr<Device::BlockDevice> device, SectorOrder order,
                           unsigned sectorsPerTrack)
    : _device(std::move(device)), _order(order), _sectorsPerTrack(sectorsPerTrack == 32 ? 32 : 16),
      _tracks(_device ? static_cast<unsigned>(_device->blocks() / (_sectorsPerTrack / 2)) : 0) {}

void SectorReader::Locate(SectorAddress address, SectorOrder order, unsigned* block, unsigned* half,
                          unsigned sectorsPerTrack) {
    const unsigned spt = sectorsPerTrack == 32 ? 32 : 16;
    unsigned place = address.track * spt + address.sector % spt;
    // A 16-sector volume as its container gives it, and a 32-sector one in the other order,
    // are the straight line seen through the skew.
    if ((spt == 16) == (order == SectorOrder::Container))
        place = (place & ~15u) | kContainerPlace[place & 15];
    *block = place / 2;
    *half = place % 2;
}

void SectorReader::read(SectorAddress address, uint8_t* buffer) const {
    if (address.track >= _tracks || address.sector >= _sectorsPerTrack)
        throw Pellix::Exception("DOS::SectorReader::read: Sector past the end of the disk.");
    unsigned block, half;
    Locate(address, _order, &block, &half, _sectorsPerTrack);
    // The device reads whole blocks, so the block lands in a local array and the caller's buffer
    // needs room for one sector only.
    uint8_t bytes[Device::kBlockSize];
    _device->read(block, bytes);
    std::memcpy(buffer, bytes + half * kSectorSize, kSectorSize);
}

} // namespace DOS
