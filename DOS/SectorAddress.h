#ifndef PELLIX_DOS_SECTORADDRESS_H
#define PELLIX_DOS_SECTORADDRESS_H

#include <compare>
#include <cstdint>

namespace DOS {

// A 256-byte sector of a DOS 3.3 disk, as DOS numbers them (logical sectors).
// Kept to two bytes: a damaged disk's lists can name very many of them.
struct SectorAddress {
    uint8_t track = 0;
    uint8_t sector = 0;

    // DOS writes track 0, sector 0 where no sector is meant: the end of a chain or a hole.
    bool isNull() const { return track == 0 && sector == 0; }
    auto operator<=>(const SectorAddress&) const = default;
};

} // namespace DOS

#endif
