/*
 * Decodes the key block of a forked file: the data fork is described from byte 0, the resource
 * fork in the same layout from byte 256, and the Finder records follow the data fork's part.
 */
#include "ProDOS/ExtendedEntry.h"

#include "Endian/Endian.h"

#include <cstring>
#include <initializer_list>

namespace ProDOS {

bool ExtendedEntry::Load(const void* block) {
    const unsigned char* b = static_cast<const unsigned char*>(block);
    dataStorageType = b[0] & 0x0F;
    dataKeyPointer = LittleEndian::Read16(b, 1);
    dataBlocksUsed = LittleEndian::Read16(b, 3);
    dataEof = LittleEndian::Read24(b + 5);
    resourceStorageType = b[256] & 0x0F;
    resourceKeyPointer = LittleEndian::Read16(b, 257);
    resourceBlocksUsed = LittleEndian::Read16(b, 259);
    resourceEof = LittleEndian::Read24(b + 261);
    std::memset(finderInfo, 0, sizeof finderInfo);
    std::memset(extendedFinderInfo, 0, sizeof extendedFinderInfo);
    // Two records of 18 bytes: size, type (1 Finder information, 2 extended), 16 bytes.
    for (unsigned at : {8u, 26u}) {
        // A record whose size byte is not 18 is passed over and its field stays zero. The type
        // byte picks the field, so the two may come in either order.
        if (b[at] != 18)
            continue;
        if (b[at + 1] == 1)
            std::memcpy(finderInfo, b + at + 2, 16);
        else if (b[at + 1] == 2)
            std::memcpy(extendedFinderInfo, b + at + 2, 16);
    }
    return true;
}

} // namespace ProDOS
