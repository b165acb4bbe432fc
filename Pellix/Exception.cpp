/*
 * Gives exceptions their messages and turns their error numbers into text. The number and message
 * are stored once in the base class, and a virtual errorString() picks the wording: none for a
 * plain exception, the C library's for a POSIX number, a table of GS/OS texts for a ProDOS number.
 * Because the same number means different things in each numbering, the class that is thrown
 * decides how it is read.
 */
#include "Pellix/Exception.h"

#include <cstring>

namespace Pellix {

// A null message becomes an empty one, since constructing a std::string from a null pointer is
// undefined.
Exception::Exception(const char* message) : _error(0), _message(message ? message : "") {}

Exception::Exception(const char* message, int error)
    : _error(error), _message(message ? message : "") {}

Exception::Exception(const std::string& message, int error) : _error(error), _message(message) {}

// Returns an empty text, not null, so a caller can print the result without testing it.
const char* Exception::errorString() const {
    return "";
}

// The text may live in a buffer that strerror reuses, so copy it if it has to outlast a later
// call.
const char* POSIXException::errorString() const {
    return std::strerror(error());
}

const char* ProDOSException::errorString() const {
    return ErrorText(error());
}

const char* ProDOSException::ErrorText(int error) {
    struct Text {
        int code;
        const char* text;
    };
    static const Text kTexts[] = {
        {0x01, "Bad System Call"},
        {0x04, "Invalid Parameter Count"},
        {0x07, "GS/OS Active"},
        {0x10, "Device Not Found"},
        {0x11, "Invalid Device Number"},
        {0x20, "Driver Bad Request"},
        {0x21, "Driver Bad Code"},
        {0x22, "Driver Bad Parameter"},
        {0x23, "Driver Not Open"},
        {0x24, "Driver Prior Open"},
        {0x25, "IRQ Table Full"},
        {0x26, "Driver No Resource"},
        {0x27, "Driver IO Error"},
        {0x28, "Driver No Device"},
        {0x29, "Driver Busy"},
        {0x2B, "Driver Write Protected"},
        {0x2C, "Driver Bad Count"},
        {0x2D, "Driver Bad Block"},
        {0x2E, "Driver Disk Switch"},
        {0x2F, "Driver Off Line"},
        {0x40, "Bad Path Syntax"},
        {0x43, "Invalid Ref Num"},
        {0x44, "Path Not Found"},
        {0x45, "Volume Not Found"},
        {0x46, "File Not Found"},
        {0x47, "Duplicate Path Name"},
        {0x48, "Volume Full"},
        {0x49, "Volume Directory Full"},
        {0x4A, "Bad File Format"},
        {0x4B, "Bad Storage Type"},
        {0x4C, "End of File"},
        {0x4D, "Out of Range"},
        {0x4E, "Invalid Access"},
        {0x4F, "Buffer Too Small"},
        {0x50, "File Busy"},
        {0x51, "Directory Error"},
        {0x52, "Unknown Volume"},
        {0x53, "Parameter Range Error"},
        {0x54, "Out of Memory"},
        {0x57, "Duplicate Volume"},
        {0x58, "Not a Block Device"},
        {0x59, "Invalid Level"},
        {0x5A, "Damaged Bit Map"},
        {0x5B, "Bad Path Names"},
        {0x5C, "Not a System File"},
        {0x5D, "OS Unsupported"},
        {0x5F, "Stack Overflow"},
        {0x60, "Data Unavailable"},
        {0x61, "End Of Directory"},
        {0x62, "Invalid Class"},
        {0x63, "Resource Fork Not Found"},
        {0x64, "Invalid FST ID"},
        {0x67, "Device Name Error"},
        {0x70, "Resource Exists Error"},
        {0x71, "Resource Add Error"},
    };
    // A linear search by code, so gaps in the numbering need no filler rows: 0x46 gives "File Not
    // Found", while 0x42 has no row and falls through to the empty text.
    for (const Text& t : kTexts)
        if (t.code == error)
            return t.text;
    return "";
}

} // namespace Pellix
