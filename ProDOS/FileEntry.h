#ifndef PELLIX_PRODOS_FILEENTRY_H
#define PELLIX_PRODOS_FILEENTRY_H

#include <ctime>

namespace ProDOS {

// One 39-byte entry of a directory block, decoded. Times are Unix times (0: no date).
struct FileEntry {
    unsigned storageType;
    unsigned nameLength;
    char name[16];
    unsigned fileType;
    unsigned keyPointer;
    unsigned blocksUsed;
    unsigned eof;
    time_t creation;
    unsigned access;
    unsigned auxType;
    time_t modification;
    unsigned headerPointer;
    // Block * 512 + offset of the entry on the volume; set by the directory reader.
    unsigned address;

    // Decodes the entry at `entry`; reads exactly 39 bytes and never fails.
    bool Load(const void* entry);
};

// Applies GS/OS lower-case bits to a stored name: when bit 15 of `caseWord` is set, bit 14
// lowers the first character, bit 13 the second, and so on.
void ApplyCaseBits(char* name, unsigned length, unsigned caseWord);

} // namespace ProDOS

// The daemon and the tools name the records without the namespace.
using ProDOS::FileEntry;

#endif
