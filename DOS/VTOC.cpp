/*
 * Decodes a DOS 3.3 table-of-contents sector into plain fields and answers questions from that
 * copy. The constructor takes the bytes as they come, so valid() has to pass before the geometry
 * or catalog pointer is relied on. isFree() and freeSectors() bound their own track index, so a
 * bad track count cannot lead them past the bitmap.
 */
#include "DOS/VTOC.h"

#include <bit>
#include <cstring>

namespace DOS {

namespace {

constexpr unsigned kCatalogTrack = 0x01;
constexpr unsigned kCatalogSector = 0x02;
constexpr unsigned kVersion = 0x03;
constexpr unsigned kVolume = 0x06;
constexpr unsigned kMaxPairs = 0x27;
constexpr unsigned kTracks = 0x34;
constexpr unsigned kSectorsPerTrack = 0x35;
constexpr unsigned kBytesPerSector = 0x36;
constexpr unsigned kBitmap = 0x38;

} // namespace

VTOC::VTOC(const uint8_t* sector)
    : _catalog{sector[kCatalogTrack], sector[kCatalogSector]}, _version(sector[kVersion]),
      _volume(sector[kVolume]), _maxPairs(sector[kMaxPairs]), _tracks(sector[kTracks]),
      _sectorsPerTrack(sector[kSectorsPerTrack]),
      _bytesPerSector(sector[kBytesPerSector] | sector[kBytesPerSector + 1] << 8) {
    // 0x38 + 50 tracks of 4 bytes ends at 0x100: the bitmap fills the rest of the sector.
    std::memcpy(_bitmap, sector + kBitmap, sizeof _bitmap);
}

bool VTOC::valid() const {
    if (_sectorsPerTrack != 16 || _bytesPerSector != 256)
        return false;
    // Track 17 has to exist on the disk, so 18 tracks is the least accepted.
    if (_tracks <= kAddress.track || _tracks > kMaxTracks)
        return false;
    if (_catalog.track == 0 || _catalog.track >= _tracks || _catalog.sector >= 16)
        return false;
    return _catalog != kAddress;
}

bool VTOC::isFree(SectorAddress address) const {
    if (address.track >= _tracks || address.track >= kMaxTracks || address.sector >= 16)
        return false;
    // Per track: the first byte holds sectors 15 to 8 (bit 7 first), the second 7 to 0.
    const uint8_t* map = _bitmap + address.track * 4;
    // Bit s of this word stands for sector s: bytes 0x02 0x00 make 0x0200, so only sector 9 is
    // free.
    unsigned bits = static_cast<unsigned>(map[0]) << 8 | map[1];
    return (bits >> address.sector) & 1;
}

unsigned VTOC::freeSectors() const {
    unsigned free = 0;
    for (unsigned track = 0; track < _tracks && track < kMaxTracks; ++track)
        free +=
            std::popcount(static_cast<unsigned>(_bitmap[track * 4]) << 8 | _bitmap[track * 4 + 1]);
    return free;
}

} // namespace DOS
