#ifndef PELLIX_DOS_CHECK_H
#define PELLIX_DOS_CHECK_H

#include <cstdio>
#include <string>
#include <vector>

namespace DOS {

class Disk;

// What the check of a DOS 3.3 volume found. Problems make it unsound; warnings name what DOS
// itself leaves and steps over, and what an interrupted change leaves behind: sectors marked
// used that nothing owns (off the tracks 0 to 2 of the DOS image), a sector count in an entry
// that is not the file's, two files of one name.
struct CheckReport {
    std::vector<std::string> problems;
    std::vector<std::string> warnings;
    unsigned totalSectors = 0;
    unsigned freeSectors = 0;   // as the bitmap counts them
    unsigned leakedSectors = 0; // marked used, owned by nothing
    unsigned files = 0;

    bool sound() const { return problems.empty(); }
};

// The consistency check of a DOS 3.3 volume: the damage the reader steps around (catalog and
// list chains that loop or leave the disk, lists naming sectors past it, headers whose length
// reaches past the file's data, unreadable sectors), every sector owned by one structure only
// (the VTOC, a catalog sector, a file's list or data sector), every owned sector marked used,
// and the leftovers above. It only reads, and stays bounded whatever the disk holds.
class Check {
public:
    static CheckReport Run(const Disk& disk);
    // Opens the image read-only, prints one line per finding and a summary line to `out`, and
    // returns 0 for a sound volume, 1 otherwise (also when the image cannot be opened or holds
    // no DOS 3.3 volume).
    static int Image(const char* path, std::FILE* out);
};

} // namespace DOS

#endif
