/*
 * Decodes a directory entry into the form readers use, with dates as Unix times and the case bits
 * already applied to the name.
 */
#include "ProDOS/FileEntry.h"

#include "Endian/Endian.h"
#include "ProDOS/DateTime.h"

#include <cctype>
#include <cstring>

namespace ProDOS {

void ApplyCaseBits(char* name, unsigned length, unsigned caseWord) {
    if (!(caseWord & 0x8000))
        return;
    unsigned mask = 0x4000;
    // The mask runs out after bit 0, the fifteenth character. With 0xA000 only the second
    // character is lowered: "AB" becomes "Ab".
    for (unsigned i = 0; i < length && mask; ++i, mask >>= 1)
        if (caseWord & mask)
            name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
}

bool FileEntry::Load(const void* entry) {
    const unsigned char* e = static_cast<const unsigned char*>(entry);
    // The entry's bytes do not say where it lies, so this stays 0 until the caller sets it.
    address = 0;
    storageType = e[0] >> 4;
    nameLength = e[0] & 0x0F;
    std::memcpy(name, e + 1, nameLength);
    // The length is at most 15, so the terminator fits.
    name[nameLength] = 0;
    fileType = e[0x10];
    keyPointer = LittleEndian::Read16(e, 0x11);
    blocksUsed = LittleEndian::Read16(e, 0x13);
    eof = LittleEndian::Read24(e + 0x15);
    creation = DateTime(LittleEndian::Read16(e, 0x18), LittleEndian::Read16(e, 0x1A)).toUnix();
    ApplyCaseBits(name, nameLength, LittleEndian::Read16(e, 0x1C));
    access = e[0x1E];
    auxType = LittleEndian::Read16(e, 0x1F);
    modification = DateTime(LittleEndian::Read16(e, 0x21), LittleEndian::Read16(e, 0x23)).toUnix();
    headerPointer = LittleEndian::Read16(e, 0x25);
    return true;
}

} // namespace ProDOS
