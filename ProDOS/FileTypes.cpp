/*
 * Maps pairs of file type and aux type to a Macintosh type and creator, to a text flag and to a
 * MIME type. The three functions keep separate tables that differ in places: file type 0x04 with a
 * nonzero aux type counts as text, yet gets neither the TEXT type nor a MIME type.
 */
#include "ProDOS/FileTypes.h"

#include <cstring>

namespace ProDOS {

void FinderTypeCreator(uint8_t* info, unsigned fileType, unsigned auxType) {
    // The general form is written first and the table below replaces parts of it. File type 0x06
    // with aux type 0x2000 gives 'p', 06, 20, 00 and "pdos".
    info[0] = 'p';
    info[1] = static_cast<uint8_t>(fileType);
    info[2] = static_cast<uint8_t>(auxType >> 8);
    info[3] = static_cast<uint8_t>(auxType);
    std::memcpy(info + 4, "pdos", 4);

    const char* type = nullptr;
    switch (fileType) {
    case 0x00:
        if (auxType == 0x0000)
            type = "BINA";
        break;
    case 0x04:
        if (auxType == 0x0000)
            type = "TEXT";
        break;
    case 0x50:
        if (auxType == 0x5445)
            type = "TEXT";
        break;
    case 0xB0:
        type = "TEXT";
        break;
    case 0xB3:
        if ((auxType >> 8) != 0xDB)
            type = "PS16";
        break;
    case 0xD7:
        if (auxType == 0x0000)
            type = "MIDI";
        break;
    case 0xD8:
        if (auxType == 0x0000)
            type = "AIFF";
        else if (auxType == 0x0001)
            type = "AIFC";
        break;
    case 0xE0:
        if (auxType == 0x0005) {
            // The one case that sets the creator as well, so it returns before the 4-byte copy.
            std::memcpy(info, "dImgdCpy", 8);
            return;
        }
        break;
    case 0xFF:
        type = "PSYS";
        break;
    }
    // Only the type is replaced; the creator stays "pdos".
    if (type)
        std::memcpy(info, type, 4);
}

bool IsTextFile(unsigned fileType, unsigned auxType) {
    return fileType == 0x04 || fileType == 0xB0 || (fileType == 0x50 && auxType == 0x5445);
}

const char* MimeType(unsigned fileType, unsigned auxType) {
    if ((fileType == 0x04 && auxType == 0x0000) || (fileType == 0x50 && auxType == 0x5445) ||
        fileType == 0xB0)
        return "text/plain";
    if (fileType == 0xC0 && auxType == 0x8006)
        return "image/gif";
    if (fileType == 0xE0 && auxType == 0x8000)
        return "application/x-BinaryII";
    if (fileType == 0xE0 && auxType == 0x8002)
        return "application/x-Shrinkit";
    return nullptr;
}

} // namespace ProDOS
