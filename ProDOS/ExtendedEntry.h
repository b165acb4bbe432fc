#ifndef PELLIX_PRODOS_EXTENDEDENTRY_H
#define PELLIX_PRODOS_EXTENDEDENTRY_H

namespace ProDOS {

// The extended key block of a forked (storage type 5) file, decoded: both forks and the
// Finder information. Storage types here sit in the low nibble.
struct ExtendedEntry {
    unsigned dataStorageType;
    unsigned dataKeyPointer;
    unsigned dataBlocksUsed;
    unsigned dataEof;
    unsigned resourceStorageType;
    unsigned resourceKeyPointer;
    unsigned resourceBlocksUsed;
    unsigned resourceEof;
    unsigned char finderInfo[16];
    unsigned char extendedFinderInfo[16];

    // Decodes the 512-byte block at `block`; never fails.
    bool Load(const void* block);
};

} // namespace ProDOS

using ProDOS::ExtendedEntry;

#endif
