#ifndef PELLIX_TOOLS_WOZBUILDER_H
#define PELLIX_TOOLS_WOZBUILDER_H

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Tools {

// A 5.25-inch 16-sector disk laid out the way a formatter writes it (sync gaps of 10-bit 0xFF
// bytes, address and data fields, physical sectors in order round the track) holding a
// 280-block ProDOS-order volume, written as a WOZ 1 or WOZ 2 capture or as a .nib or .nb2
// nibble file. The options make the damage real captures show.
//
//     Tools::WozBuilder w(Tools::ProDOSBuilder("Disk", 280).build());
//     w.absentTracks = {17};
//     w.write(path, w.woz(2));
class WozBuilder {
public:
    static constexpr unsigned kTracks = 35;
    static constexpr unsigned kSectors = 16;
    static constexpr size_t kVolumeBytes = 280 * 512;

    // volume holds 280 blocks in ProDOS order; a shorter one is padded with zeros.
    explicit WozBuilder(std::vector<uint8_t> volume);

    unsigned volumeNumber = 254;
    // Tracks left out of TMAP (and, in a nibble file, left as sync bytes only).
    std::set<unsigned> absentTracks;
    // (track, physical sector) whose data checksum nibble is wrong.
    std::set<std::pair<unsigned, unsigned>> badChecksums;
    // WOZ 2 only: tracks stored as FLUX timings rather than bits (INFO version 3), with no
    // TMAP entry, so that only a reader of FLUX tracks finds them.
    std::set<unsigned> fluxTracks;
    // Address fields of a 13-sector disk (prologue D5 AA B5, 13 sectors a track) and nothing
    // of a 16-sector one.
    bool thirteenSector = false;
    // The header's CRC32 off by one bit.
    bool wrongCRC = false;
    // INFO disk type: 1 is 5.25-inch, 2 is 3.5-inch.
    unsigned diskType = 1;

    // One revolution of track t: its nibbles, and for each whether it is a 10-bit sync byte.
    std::vector<uint8_t> nibbles(unsigned track, std::vector<bool>* sync = nullptr) const;
    // The same as the bit stream a flux-level reader records, most significant bit first.
    std::vector<uint8_t> bits(unsigned track, uint32_t* bitCount) const;

    std::vector<uint8_t> woz(unsigned version) const;
    // Tracks of trackLength nibbles: 6656 for .nib, 6384 for .nb2.
    std::vector<uint8_t> nib(unsigned trackLength = 6656) const;

    static void write(const std::string& path, const std::vector<uint8_t>& bytes);

private:
    std::vector<uint8_t> _volume;
};

} // namespace Tools

#endif
