#ifndef PELLIX_DOS_SECTORREADER_H
#define PELLIX_DOS_SECTORREADER_H

#include "DOS/SectorAddress.h"

#include <cstdint>
#include <memory>

namespace Device {
class BlockDevice;
}

namespace DOS {

// Where a volume's sectors lie among a device's 512-byte blocks. Sector s of track t is the
// volume's half-block t * sectorsPerTrack + s: a 32-sector volume is stored so, two sectors a
// block in a straight line, and a 16-sector one is so in a DOS-order file. Each run of 8 blocks
// (16 halves) may instead be read through the 5.25-inch sector skew, the map between DOS order
// and ProDOS order.
enum class SectorOrder {
    // As the container intends its blocks: a 16-sector volume's are its ProDOS blocks (each
    // holds two DOS sectors of one track through the ProDOS-to-DOS sector map), which every
    // container (DOS order, ProDOS order, nibbles) presents; a 32-sector volume's hold its
    // sectors in a straight line.
    Container,
    // The container's bytes are in the other order than it presents them (a DOS-order disk
    // saved as ProDOS order, or the reverse; a 32-sector volume in a file named as DOS order):
    // a 16-sector volume's track then holds its sectors in a straight line, and a 32-sector
    // volume's straight line is seen through the skew.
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

    // The block and the half of it (0 or 1) that hold a sector (of sector number below
    // `sectorsPerTrack`).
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
