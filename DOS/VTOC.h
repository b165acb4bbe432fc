#ifndef PELLIX_DOS_VTOC_H
#define PELLIX_DOS_VTOC_H

#include "DOS/SectorAddress.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace DOS {

// The volume table of contents of a DOS 3.3 disk (track 17, sector 0), and the one test of
// whether a sector is the VTOC of a volume the DOS reader serves. The file-system probe of
// the core library asks the same question before a daemon is chosen, so the class lives in
// this header alone: the core does not link the DOS library, and the two must never judge a
// disk apart.
class VTOC {
public:
    static constexpr SectorAddress kAddress{17, 0};
    static constexpr unsigned kMaxTracks = 50; // the most the free-sector bitmap describes
    static constexpr unsigned kMinTracks = kAddress.track + 1;
    // A track/sector list holds 122 pairs after its 12-byte header: DOS writes no other count.
    static constexpr unsigned kPairsPerList = 122;
    static constexpr unsigned kBytesPerSector = 256;
    // Where the VTOC's fields lie that a writer keeps: the track it last allocated from and
    // the direction it went (+1, or 0xFF for -1), and the free-sector bitmap.
    static constexpr unsigned kLastTrackOffset = 0x30;
    static constexpr unsigned kDirectionOffset = 0x31;
    static constexpr unsigned kBitmapOffset = 0x38;
    // A 5.25-inch disk has 16 sectors a track; the 400K volumes that larger drives hold keep
    // the same layout with 32.
    static constexpr unsigned kSectorsPerTrack = 16;
    static constexpr unsigned kLargeSectorsPerTrack = 32;

    // The fields of a 256-byte sector, taken as stored.
    explicit VTOC(const uint8_t* sector)
        : _catalog{sector[0x01], sector[0x02]}, _version(sector[0x03]), _volume(sector[0x06]),
          _maxPairs(sector[0x27]), _tracks(sector[0x34]), _sectorsPerTrack(sector[0x35]),
          _bytesPerSector(sector[0x36] | sector[0x37] << 8) {
        // 0x38 + 50 tracks of 4 bytes ends at 0x100: the bitmap fills the rest of the sector.
        std::memcpy(_bitmap, sector + 0x38, sizeof _bitmap);
    }

    // Why the sector is not the VTOC of a volume the reader serves; empty when it is one: 256
    // bytes a sector, 122 pairs a list, 16 or 32 sectors a track, 18 to 50 tracks (the VTOC's
    // own track must be on the disk, the bitmap has room for 50), and a catalog pointer that
    // lies on the volume, off track 0, and is not the VTOC itself.
    std::string problem() const {
        if (_bytesPerSector != kBytesPerSector)
            return "its VTOC gives sectors of " + std::to_string(_bytesPerSector) +
                   " bytes, not 256";
        if (_maxPairs != kPairsPerList)
            return "its VTOC gives " + std::to_string(_maxPairs) +
                   " track/sector pairs a list, not 122";
        if (_sectorsPerTrack != kSectorsPerTrack && _sectorsPerTrack != kLargeSectorsPerTrack)
            return "its VTOC gives " + std::to_string(_sectorsPerTrack) +
                   " sectors a track, not 16 or 32";
        if (_tracks < kMinTracks || _tracks > kMaxTracks)
            return "its VTOC gives " + std::to_string(_tracks) + " tracks, not 18 to 50";
        if (_catalog.track == 0 || _catalog.track >= _tracks ||
            _catalog.sector >= _sectorsPerTrack || _catalog == kAddress)
            return "its VTOC's catalog pointer (T" + std::to_string(_catalog.track) + " S" +
                   std::to_string(_catalog.sector) + ") lies " +
                   (_catalog == kAddress ? "on the VTOC itself" : "off the volume");
        return {};
    }
    bool valid() const { return problem().empty(); }

    // The VTOC of the volume on a device of 512-byte blocks, as `read(block, bytes)` gives
    // them (false for a block it cannot give), with the container's sector order. Track 17
    // sector 0 lies in block 136 of a 16-sector disk, and in block 272 of a 32-sector one
    // (whose sectors lie two a block in a straight line), in either sector order; a VTOC is
    // taken where its own sector count puts it. Null when neither place holds a valid one;
    // then `problem`, if given, says why, as VTOC::problem does.
    template <class ReadBlock>
    static std::optional<VTOC> Find(ReadBlock&& read, std::string* problem = nullptr) {
        uint8_t block[2 * kBytesPerSector];
        std::optional<VTOC> small;
        if (read(kAddress.track * kSectorsPerTrack / 2, block)) {
            small.emplace(block);
            if (small->_sectorsPerTrack == kSectorsPerTrack)
                return judged(*small, problem);
        }
        if (read(kAddress.track * kLargeSectorsPerTrack / 2, block)) {
            VTOC large(block);
            if (large._sectorsPerTrack == kLargeSectorsPerTrack)
                return judged(large, problem);
        }
        if (problem) {
            if (!small)
                *problem = "track 17 sector 0, the VTOC's place, cannot be read";
            else if (small->_sectorsPerTrack == kLargeSectorsPerTrack)
                *problem = "its VTOC gives 32 sectors a track but lies where a 16-sector disk "
                           "keeps it";
            else
                *problem = small->problem();
        }
        return std::nullopt;
    }

    // Whether the sector was written as a VTOC, valid or not: it has at least three of its
    // marks (256 bytes a sector, 122 pairs a list, 13, 16 or 32 sectors a track, 18 to 50
    // tracks, a catalog off track 0 and below track 50). A refusal of such a sector says what
    // is wrong with it; of any other, that no DOS volume is there.
    bool meant() const {
        const unsigned marks = (_bytesPerSector == kBytesPerSector) + (_maxPairs == kPairsPerList) +
                               (_sectorsPerTrack == 13 || _sectorsPerTrack == kSectorsPerTrack ||
                                _sectorsPerTrack == kLargeSectorsPerTrack) +
                               (_tracks >= kMinTracks && _tracks <= kMaxTracks) +
                               (_catalog.track != 0 && _catalog.track < kMaxTracks);
        return marks >= 3;
    }

    // Why the device holds no volume the reader serves although one of the VTOC's places holds
    // a sector meant as one (as Find says it); empty when Find takes the VTOC, or when nothing
    // like one is there.
    template <class ReadBlock> static std::string Refusal(ReadBlock&& read) {
        std::string problem;
        if (Find(read, &problem))
            return {};
        uint8_t block[2 * kBytesPerSector];
        for (unsigned sectors : {kSectorsPerTrack, kLargeSectorsPerTrack})
            if (read(kAddress.track * sectors / 2, block) && VTOC(block).meant())
                return problem;
        return {};
    }

    SectorAddress catalog() const { return _catalog; }
    unsigned version() const { return _version; }
    unsigned volumeNumber() const { return _volume; }
    unsigned maxPairs() const { return _maxPairs; }
    unsigned tracks() const { return _tracks; }
    unsigned sectorsPerTrack() const { return _sectorsPerTrack; }
    unsigned bytesPerSector() const { return _bytesPerSector; }

    // Whether the bitmap marks a sector free; false past the tracks it describes.
    bool isFree(SectorAddress address) const {
        if (address.track >= _tracks || address.track >= kMaxTracks ||
            address.sector >= _sectorsPerTrack || address.sector >= 32)
            return false;
        return (trackBits(address.track) >> address.sector) & 1;
    }
    // Sectors the bitmap marks free over the VTOC's tracks (at most 50).
    unsigned freeSectors() const {
        unsigned free = 0;
        for (unsigned track = 0; track < _tracks && track < kMaxTracks; ++track)
            free += std::popcount(trackBits(track));
        return free;
    }

    // The bitmap bit of a sector in the VTOC sector's bytes, on a disk of `sectorsPerTrack`
    // (16 or 32) sectors a track: read and set.
    static bool IsFree(const uint8_t* sector, SectorAddress address, unsigned sectorsPerTrack) {
        const unsigned bit = 32 - sectorsPerTrack + address.sector;
        return (sector[kBitmapOffset + address.track * 4 + 3 - bit / 8] >> (bit % 8)) & 1;
    }
    static void SetFree(uint8_t* sector, SectorAddress address, unsigned sectorsPerTrack,
                        bool free) {
        const unsigned bit = 32 - sectorsPerTrack + address.sector;
        uint8_t& byte = sector[kBitmapOffset + address.track * 4 + 3 - bit / 8];
        byte = free ? byte | (1u << (bit % 8)) : byte & ~(1u << (bit % 8));
    }

private:
    static std::optional<VTOC> judged(const VTOC& vtoc, std::string* problem) {
        std::string why = vtoc.problem();
        if (why.empty())
            return vtoc;
        if (problem)
            *problem = std::move(why);
        return std::nullopt;
    }

    // A track's four bitmap bytes are one big-endian word whose bit s stands for sector s, of
    // the sectors the track has (the rest of the word is unused).
    uint32_t trackBits(unsigned track) const {
        const uint8_t* map = _bitmap + track * 4;
        uint32_t word =
            uint32_t(map[0]) << 24 | uint32_t(map[1]) << 16 | uint32_t(map[2]) << 8 | map[3];
        const unsigned sectors = _sectorsPerTrack < 32 ? _sectorsPerTrack : 32;
        return sectors == 0 ? 0 : word >> (32 - sectors);
    }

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
