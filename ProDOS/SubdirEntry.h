#ifndef PELLIX_PRODOS_SUBDIRENTRY_H
#define PELLIX_PRODOS_SUBDIRENTRY_H

#include <ctime>

namespace ProDOS {

// The header of a subdirectory (entry 0 of its key block), decoded. Its name is kept as
// stored: the lower-case bits that matter are those of the directory's entry in its parent.
struct SubdirEntry {
    unsigned storageType;
    unsigned nameLength;
    char name[16];
    time_t creation;
    unsigned access;
    unsigned entryLength;
    unsigned entriesPerBlock;
    unsigned fileCount;
    unsigned parentPointer;
    unsigned parentEntryNumber;
    unsigned parentEntryLength;

    // Decodes the header at `entry`; reads exactly 39 bytes and never fails.
    bool Load(const void* entry);
};

} // namespace ProDOS

using ProDOS::SubdirEntry;

#endif
