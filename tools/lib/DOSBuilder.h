#ifndef PELLIX_TOOLS_DOSBUILDER_H
#define PELLIX_TOOLS_DOSBUILDER_H

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Tools {

struct DOSSector {
    unsigned track = 0;
    unsigned sector = 0;
};

// Writes a DOS 3.3 volume byte by byte, on its own, so that images made with it test the
// reader rather than repeat its mistakes: the VTOC at track 17 sector 0 with its free-sector
// bitmap, the catalog on track 17 from sector 15 down, and each file's track/sector lists and
// data in sectors taken from track 18 upwards, then from track 16 downwards (sector 15 first
// on each track). Tracks 0 to 2 are marked in use, as the DOS image of a bootable disk uses
// them. Every link can be forced to a damaged value. A track holds 16 sectors, or 32 as on the
// 400K volumes of larger drives (their catalog starts at sector 31; they are stored as their
// sectors in a straight line, two a block).
//
//     Tools::DOSBuilder b(35);
//     b.addText("NOTES", "one\ntwo\n");
//     b.addBinary("PROGRAM", 0x0803, code).locked = true;
//     b.write(path);   // a .do image
class DOSBuilder {
public:
    struct File {
        // Name bytes as the catalog cleans them (0x00 to 0x7F; stored with the high bit set,
        // padded with spaces to 30).
        std::string name;
        uint8_t type = 0x00; // the seven low bits: 0x00 T, 0x01 I, 0x02 A, 0x04 B, ...
        bool locked = false;
        // The raw contents of the data sectors, padded with zeros to whole sectors.
        std::string data;
        // Data sectors (counted from 0) left out, as 0/0 pairs; they must hold only zeros.
        std::set<unsigned> holes;
        // Leave every all-zero data sector out, as DOS does for unwritten records.
        bool holesForZeroSectors = false;
        // Unused entries left in the catalog before this one.
        unsigned skipEntries = 0;
        // A deleted entry: listed with 0xFF as its list track, the track kept in byte 0x20.
        bool deleted = false;

        // Damage. The entry's list pointer; pairs by their index in the file (list k holds
        // pairs 122k to 122k + 121); the link of list k to the next one; the stored count.
        std::optional<DOSSector> listPointer;
        std::map<unsigned, DOSSector> pairs;
        std::map<unsigned, DOSSector> listLinks;
        std::optional<unsigned> storedSectors;
    };

    // Where build() put a file.
    struct Placement {
        DOSSector catalog;
        unsigned entryIndex = 0;
        std::vector<DOSSector> lists;
        std::vector<DOSSector> data; // in file order; holes are 0/0
    };

    explicit DOSBuilder(unsigned tracks = 35, unsigned volumeNumber = 254,
                        unsigned sectorsPerTrack = 16);

    // The returned record stays valid until the builder goes.
    File& addFile(const std::string& name, uint8_t type, const std::string& data);
    // A sequential text file: LF stored as CR, every byte with its high bit set, a zero after.
    File& addText(const std::string& name, const std::string& text);
    // A random-access text file of fixed-length records (each record's text ends with CR);
    // the sectors that hold no record are holes.
    File& addRandomText(const std::string& name, unsigned recordLength,
                        const std::map<unsigned, std::string>& records);
    // B: load address and length, then the bytes.
    File& addBinary(const std::string& name, unsigned loadAddress, const std::string& bytes);
    // A (type 0x02) or I (0x01): the length, then the program.
    File& addBasic(const std::string& name, uint8_t type, const std::string& program);

    // VTOC fields forced to other values than the disk implies.
    std::optional<unsigned> vtocTracks;
    std::optional<unsigned> vtocSectorsPerTrack;
    std::optional<DOSSector> vtocCatalog;
    // Catalog sectors in the chain (track 17, from the track's last sector down); at most one
    // less than a track's sectors.
    unsigned catalogSectors = 15;
    // The link of catalog sector k (in chain order) forced to another sector.
    std::map<unsigned, DOSSector> catalogLinks;
    // Bytes written last, over everything else: track, sector, offset, value.
    struct Poke {
        unsigned track, sector, offset;
        uint8_t value;
    };
    std::vector<Poke> pokes;

    // The volume's sectors in a straight line, track by track: a 16-sector disk in DOS 3.3
    // sector order (the .do layout), a 32-sector one as every container stores it. Throws
    // std::runtime_error when the files do not fit or a name cannot be stored.
    std::vector<uint8_t> build();
    // The disk in ProDOS block order (the .po layout, and what a block device shows); for 32
    // sectors a track, the same as build().
    std::vector<uint8_t> buildProDOSOrder();
    void write(const std::string& path); // as build()

    // An 800K disk of two volumes sharing every block: bytes 0-255 of block b are sector b of
    // `first` (in build()'s straight line), bytes 256-511 sector b of `second`.
    static std::vector<uint8_t> Halves(const std::vector<uint8_t>& first,
                                       const std::vector<uint8_t>& second);
    // A ProDOS volume (in block order, as ProDOSBuilder::build gives it) holding DOS volumes
    // (as build() gives them, all of one size) one after the other up to its last block, those
    // blocks marked in use and owned by no file, as DOS.MASTER places them. Throws
    // std::runtime_error when a file of the ProDOS volume owns one of them.
    static std::vector<uint8_t> InsideProDOS(std::vector<uint8_t> prodos,
                                             const std::vector<std::vector<uint8_t>>& volumes);

    // Valid after build(): file k's sectors, and the sectors the bitmap leaves free.
    const Placement& placement(size_t file) const { return _placements.at(file); }
    unsigned freeSectors() const { return _free; }

    const std::deque<File>& files() const { return _files; }
    File& file(size_t index) { return _files.at(index); }
    unsigned tracks() const { return _tracks; }
    unsigned sectorsPerTrack() const { return _sectors; }

    // A text as a sequential DOS text file holds it (without the final zero).
    static std::string EncodeText(const std::string& text);

private:
    size_t offsetOf(unsigned track, unsigned sector, unsigned within = 0) const;

    unsigned _tracks;
    unsigned _volume;
    unsigned _sectors;
    std::deque<File> _files;
    std::vector<Placement> _placements;
    unsigned _free = 0;
};

} // namespace Tools

#endif
