/*
 * Lays fields one after another into a block of memory, in a byte order fixed at compile time by
 * the two functions given as template arguments. A write stores at the current offset and then
 * moves it on by the width stored, so the order of calls is the layout. The two aliases cast
 * Write16 and Write32 to the signature without an offset, which picks that overload.
 */
#ifndef PELLIX_ENDIAN_IOBUFFER_H
#define PELLIX_ENDIAN_IOBUFFER_H

#include "Endian/Endian.h"

#include <cstring>

namespace Endian {

// A sequential writer over caller-owned memory, used to lay out headers and directory records.
// It checks nothing: the caller sizes the buffer for everything it writes.
template <void (*W16)(void*, unsigned short), void (*W32)(void*, unsigned)> class BasicIOBuffer {
public:
    BasicIOBuffer(void* buffer, unsigned size) : _buffer(buffer), _size(size), _offset(0) {}

    void write8(unsigned char v) { static_cast<unsigned char*>(_buffer)[_offset++] = v; }
    void write16(unsigned short v) {
        W16(at(), v);
        _offset += 2;
    }
    void write32(unsigned v) {
        W32(at(), v);
        _offset += 4;
    }
    void writeBytes(const void* src, unsigned count) {
        // With a count of zero memcpy is not called, so src may then be null.
        if (count)
            std::memcpy(at(), src, count);
        _offset += count;
    }
    void writeZero(unsigned count) {
        if (count)
            std::memset(at(), 0, count);
        _offset += count;
    }
    void setOffset(unsigned offset) { _offset = offset; }
    // Going from offset 10 to 16 with zero set clears bytes 10 to 15; a move backwards clears
    // nothing.
    void setOffset(unsigned offset, bool zero) {
        if (zero && offset > _offset)
            writeZero(offset - _offset);
        _offset = offset;
    }
    unsigned offset() const { return _offset; }
    unsigned size() const { return _size; }
    void* buffer() const { return _buffer; }

private:
    unsigned char* at() const { return static_cast<unsigned char*>(_buffer) + _offset; }

    void* _buffer;
    unsigned _size;
    unsigned _offset;
};

} // namespace Endian

namespace LittleEndian {
using IOBuffer = Endian::BasicIOBuffer<static_cast<void (*)(void*, unsigned short)>(Write16),
                                       static_cast<void (*)(void*, unsigned)>(Write32)>;
}

namespace BigEndian {
using IOBuffer = Endian::BasicIOBuffer<static_cast<void (*)(void*, unsigned short)>(Write16),
                                       static_cast<void (*)(void*, unsigned)>(Write32)>;
}

#endif
