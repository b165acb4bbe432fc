#ifndef PELLIX_PRODOS_VOLUMEENTRY_H
#define PELLIX_PRODOS_VOLUMEENTRY_H

#include <ctime>

namespace ProDOS {

// The volume directory header (entry 0 of block 2), decoded.
struct VolumeEntry {
    unsigned storageType;
    unsigned nameLength;
    char name[16];
    time_t creation;
    // The creation time when no modification date is stored.
    time_t modification;
    unsigned access;
    unsigned entryLength;
    unsigned entriesPerBlock;
    unsigned fileCount;
    unsigned bitmapPointer;
    unsigned totalBlocks;

    // Decodes the header at `entry`; reads exactly 39 bytes and never fails.
    bool Load(const void* entry);
};

} // namespace ProDOS

using ProDOS::VolumeEntry;

#endif
