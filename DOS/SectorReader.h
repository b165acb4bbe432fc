#ifndef PELLIX_DOS_SECTORREADER_H
#define PELLIX_DOS_SECTORREADER_H

#include "DOS/SectorAddress.h"

#include <cstdint>
#include <memory>

namespace Device {
class BlockDevice;
}

namespace DOS {

// Where the sectors of a 16-sector disk lie among a device's 512-byte blocks.
enum class SectorOrder {
    // As the container says: its blocks are the disk's ProDOS blocks, each holding two DOS
    // sectors of one track through the ProDOS-to-DOS sector map. Every container (DOS order,
    // ProDOS order, nibbles) presents its blocks this way. A volume of 32-sector tracks is
    // only ever stored as its sectors in a straight line, two a block: that is its container
    // order, and it has no other.
    Container,
    // The container's bytes are in the other order than it claims (a DOS-order disk saved as
    // ProDOS order, or the reverse): block b of a track then holds its DOS sectors 2b and 2b+1.
    Swapped,
};

// Reads DOS 3.3 sectors from any block device, of a disk of 16 or 32 sectors a track. The
// device's own bounds are the only ones checked here; which sectors belong to the volume is
// the caller's business.
class SectorReader {
public:
    static constexpr unsigned kSectorSize = 256;

    SectorReader(std::shared_ptr<Device::BlockDevice> device, SectorOrder order,
                 unsigned sectorsPerTrack = 16);

    // Whole tracks the device holds; a partial last track does not count.
    unsigned tracks() const { return _tracks; }
    SectorOrder order() const { return _order; }
    unsigned sectorsPerTrack() const { return _sectorsPerTrack; }

    // The block and the half of it (0 or 1) that hold a sector.
    static void Locate(SectorAddress address, SectorOrder order, unsigned* block, unsigned* half,
                       unsigned sectorsPerTrack = 16);

    // Copies the sector's 256 bytes; exceptions of the device pass through, and a sector past
    // the device's last whole track is refused with a Pellix::Exception.
    void read(SectorAddress address, uint8_t* buffer) const;

private:
    std::shared_ptr<Device::BlockDevice> _device;
    SectorOrder _order;
    unsigned _sectorsPerTrack;
    unsigned _tracks;
};

} // namespace DOS

#endif
