/*
 * Reads and writes the five bytes that directory entries share, two little-endian 16-bit block
 * numbers and a kind byte, and checks names. A derived class calls init() first and then reads its
 * own fields from byte 5 on; writing follows the same order.
 */
#include "Pascal/Entry.h"

#include "Endian/Endian.h"

namespace Pascal {

Entry::Entry() : _firstBlock(0), _lastBlock(0), _fileKind(0), _inode(0), _entryAddress(0) {}

Entry::Entry(const void* bytes) : Entry() {
    init(bytes);
}

Entry::~Entry() = default;

void Entry::init(const void* bytes) {
    _firstBlock = LittleEndian::Read16(bytes, 0);
    _lastBlock = LittleEndian::Read16(bytes, 2);
    _fileKind = LittleEndian::Read8(bytes, 4);
    _inode = 0;
}

void Entry::writeDirectoryEntry(LittleEndian::IOBuffer* buffer) {
    buffer->write16(static_cast<unsigned short>(_firstBlock));
    buffer->write16(static_cast<unsigned short>(_lastBlock));
    buffer->write8(static_cast<unsigned char>(_fileKind));
}

// The limit also selects the forbidden characters: 15 rules out $ , = and ?, while 7 rules out the
// colon. Spaces, control characters and bytes from 0x7F up fail under either.
unsigned Entry::ValidName(const char* name, unsigned maxLength) {
    if (!name || !*name)
        return 0;
    unsigned length = 0;
    for (const char* p = name; *p; ++p, ++length) {
        // Tested before the character is counted, so exactly maxLength characters pass and one
        // more fails.
        if (length == maxLength)
            return 0;
        unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '$':
        case ',':
        case '=':
        case '?':
            if (maxLength == 15)
                return 0;
            break;
        case ':':
            if (maxLength == 7)
                return 0;
            break;
        default:
            if (c <= 0x20 || c >= 0x7F)
                return 0;
        }
    }
    return length;
}

} // namespace Pascal
