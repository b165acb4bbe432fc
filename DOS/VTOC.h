#ifndef PELLIX_DOS_VTOC_H
#define PELLIX_DOS_VTOC_H

#include "DOS/SectorAddress.h"

#include <cstdint>

namespace DOS {

// The volume table of contents of a DOS 3.3 disk (track 17, sector 0).
class VTOC {
public:
    static constexpr SectorAddress kAddress{17, 0};
    static constexpr unsigned kMaxTracks = 50; // the most the free-sector bitmap describes

    // The fields of a 256-byte sector, taken as stored.
    explicit VTOC(const uint8_t* sector);

    // Whether the sector can be a DOS 3.3 VTOC: 16 sectors of 256 bytes per track, between 18
    // and 50 tracks (the VTOC's own track must be on the disk), and a catalog pointer that
    // lies on the disk and is not the VTOC itself.
    bool valid() const;

    SectorAddress catalog() const { return _catalog; }
    unsigned version() const { return _version; }
    unsigned volumeNumber() const { return _volume; }
    unsigned maxPairs() const { return _maxPairs; }
    unsigned tracks() const { return _tracks; }
    unsigned sectorsPerTrack() const { return _sectorsPerTrack; }
    unsigned bytesPerSector() const { return _bytesPerSector; }

    // Whether the bitmap marks a sector free; false past the tracks it describes.
    bool isFree(SectorAddress address) const;
    // Sectors the bitmap marks free over the VTOC's tracks (at most 50).
    unsigned freeSectors() const;

private:
    SectorAddress _catalog;
    unsigned _version;
    unsigned _volume;
    unsigned _maxPairs;
    unsigned _tracks;
    unsigned _sectorsPerTrack;
    unsigned _bytesPerSector;
    uint8_t _bitmap[kMaxTracks * 4];
};

} // namespace DOS

#endif
