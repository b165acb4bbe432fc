/*
 * Decodes the fixed-offset little-endian fields of a subdirectory header into a SubdirEntry,
 * turning the stored creation date into Unix time.
 */
#include "ProDOS/SubdirEntry.h"

#include "Endian/Endian.h"
#include "ProDOS/DateTime.h"

#include <cstring>

namespace ProDOS {

bool SubdirEntry::Load(const void* entry) {
    const unsigned char* e = static_cast<const unsigned char*>(entry);
    storageType = e[0] >> 4;
    nameLength = e[0] & 0x0F;
    // The low nibble is at most 15, so the name and its terminator fit in 16 bytes.
    std::memcpy(name, e + 1, nameLength);
    name[nameLength] = 0;
    creation = DateTime(LittleEndian::Read16(e, 0x18), LittleEndian::Read16(e, 0x1A)).toUnix();
    access = e[0x1E];
    entryLength = e[0x1F];
    entriesPerBlock = e[0x20];
    fileCount = LittleEndian::Read16(e, 0x21);
    parentPointer = LittleEndian::Read16(e, 0x23);
    parentEntryNumber = e[0x25];
    parentEntryLength = e[0x26];
    return true;
}

} // namespace ProDOS
