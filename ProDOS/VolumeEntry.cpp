/*
 * Decodes the volume directory header into a VolumeEntry: dates become Unix times and the stored
 * case bits are applied to the name.
 */
#include "ProDOS/VolumeEntry.h"

#include "Endian/Endian.h"
#include "ProDOS/DateTime.h"
#include "ProDOS/FileEntry.h"

#include <cstring>

namespace ProDOS {

bool VolumeEntry::Load(const void* entry) {
    const unsigned char* e = static_cast<const unsigned char*>(entry);
    storageType = e[0] >> 4;
    nameLength = e[0] & 0x0F;
    std::memcpy(name, e + 1, nameLength);
    // The length is at most 15, so the terminator stays inside the 16 bytes.
    name[nameLength] = 0;
    modification = DateTime(LittleEndian::Read16(e, 0x12), LittleEndian::Read16(e, 0x14)).toUnix();
    ApplyCaseBits(name, nameLength, LittleEndian::Read16(e, 0x16));
    creation = DateTime(LittleEndian::Read16(e, 0x18), LittleEndian::Read16(e, 0x1A)).toUnix();
    // Zero stands for no stored modification date here.
    if (modification == 0)
        modification = creation;
    access = e[0x1E];
    entryLength = e[0x1F];
    entriesPerBlock = e[0x20];
    fileCount = LittleEndian::Read16(e, 0x21);
    bitmapPointer = LittleEndian::Read16(e, 0x23);
    totalBlocks = LittleEndian::Read16(e, 0x25);
    return true;
}

} // namespace ProDOS
