#ifndef PELLIX_DEVICE_NIBBLEDISK_H
#define PELLIX_DEVICE_NIBBLEDISK_H

#include "Device/BlockDevice.h"
#include "Device/TrackSector.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace Device {

// A 16-sector 5.25-inch disk decoded once, when it is made, from one ring of nibbles per track
// (a revolution of a captured track, or a track of a nibble file): its sectors (560 for 35
// tracks, 640 for 40) are held in memory and served as ProDOS-order blocks (280 or 320), as a
// DOS-order image of as many tracks is, or as sectors by track and sector. Captures
// are imperfect, so a sector that cannot be found or read whole is only recorded: the blocks
// and sectors that hold it answer EIO, the rest is served. Nothing is ever written.
class NibbleDisk : public BlockDevice {
public:
    // A standard disk; some DOS 3.3 disks were formatted with 40 tracks, and no more are read.
    static constexpr unsigned kTracks = 35;
    static constexpr unsigned kMaxTracks = 40;
    static constexpr unsigned kSectors = 16;
    static constexpr unsigned kSectorSize = 256;
    static constexpr unsigned kBlocksPerTrack = kSectors * kSectorSize / kBlockSize;

    // What the scan made of a sector; the order is from worst to best, so that of two copies
    // of a sector on one track the better one is kept.
    enum class SectorState : unsigned char {
        Missing,     // no address field names it (or its track is absent)
        NoDataField, // an address field, but no data field follows it
        InvalidByte, // its data field holds a byte that is no 6-and-2 disk byte
        BadChecksum, // its data field decodes, but the checksum disagrees
        Good,
    };

    // A sector that is not Good; sector is the physical sector of the address field.
    struct Problem {
        unsigned track;
        unsigned sector;
        SectorState state;
    };

    // tracks[t] is the ring of nibbles of track t; an empty one is a track the image does not
    // hold. The disk has as many tracks as are given, 35 at least (those missing are empty)
    // and kMaxTracks at most (any past it are not read). `origin` names the container in
    // messages. Throws when no 16-sector address field is found at all, saying so for a
    // 13-sector disk.
    NibbleDisk(const std::vector<std::vector<unsigned char>>& tracks, const std::string& origin);
    ~NibbleDisk() override;

    // Throws Pellix::POSIXException with EIO for a block that holds a sector not read whole.
    void read(unsigned block, void* buffer) override;
    // Always refused with EROFS: a nibble track cannot be rewritten the way it was captured.
    void write(unsigned block, const void* buffer) override;
    unsigned blocks() override { return _tracks * kBlocksPerTrack; }
    unsigned tracks() const { return _tracks; }
    bool readOnly() override { return true; }
    void sync() override {}

    // The 256 bytes of a sector in DOS 3.3 order (sector s of track t lies where a .do image
    // holds it), for a DOS 3.3 reader; EIO as read does, and an out-of-range place is refused
    // with EINVAL.
    void readSector(TrackSector ts, void* buffer) const;
    // The same by the sector number that the address field carries.
    void readPhysicalSector(TrackSector ts, void* buffer) const;

    SectorState state(TrackSector physical) const;
    // Sectors that are not Good, by track and physical sector.
    std::vector<Problem> problems() const;
    unsigned sectorsFound() const;
    // The volume number of the first good address field, 254 when there is none.
    unsigned volumeNumber() const { return _volume; }
    const std::string& origin() const { return _origin; }

    // The physical sector that holds DOS 3.3 sector dosSector, and the ProDOS block that holds
    // a physical sector of a track.
    static unsigned PhysicalSector(unsigned dosSector);
    static unsigned DOSSector(unsigned physicalSector);
    static unsigned BlockOf(TrackSector physical);
    static const char* StateText(SectorState state);
    // One line (without its end) naming a problem sector every way a reader counts it, e.g.
    // "track 17 sector 5 (DOS 3.3 sector 10, block 138): bad data checksum".
    static std::string Describe(const Problem& problem);

    // Prints one line per sector that is not Good to out; returns how many.
    unsigned list(std::FILE* out) const;

private:
    void decodeTrack(unsigned track, const std::vector<unsigned char>& ring, unsigned* prologues);
    void copySector(unsigned index, void* buffer, const char* operation) const;

    std::string _origin;
    unsigned _tracks;
    std::vector<unsigned char> _data; // every track's sectors in physical order
    std::vector<SectorState> _states; // track * 16 + physical sector
    unsigned _volume = 254;
    bool _volumeKnown = false;
};

} // namespace Device

#endif
