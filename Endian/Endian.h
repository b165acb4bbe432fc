/*
 * Assembles and takes apart unsigned numbers of 8 to 32 bits in a stated byte order, with the same
 * set of functions in a little-endian and a big-endian namespace. The plain forms work at the
 * pointer they are given; the forms with an offset add it and call the plain one, so the byte
 * order is written down once per width and direction. Nothing checks the pointer or the length:
 * the caller makes sure that the whole width, offset included, lies inside its buffer.
 */
#ifndef PELLIX_ENDIAN_ENDIAN_H
#define PELLIX_ENDIAN_ENDIAN_H

#include <cstdint>
#include <cstring>

// On-disk numbers are always assembled byte by byte: image data is unaligned and the host's
// byte order must never leak into the format.

namespace LittleEndian {

inline uint8_t Read8(const void* p) {
    return static_cast<const uint8_t*>(p)[0];
}
inline uint8_t Read8(const void* p, unsigned offset) {
    return Read8(static_cast<const uint8_t*>(p) + offset);
}
inline uint16_t Read16(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    // The bytes are promoted to int, which has room for the largest result, 0xFFFF. The bytes 34
    // 12 read as 0x1234.
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
// The offset counts bytes, not 16-bit units: offset 2 reads bytes 2 and 3.
inline uint16_t Read16(const void* p, unsigned offset) {
    return Read16(static_cast<const uint8_t*>(p) + offset);
}
// Touches three bytes only, so the field may end exactly where the buffer does; the top byte of
// the result is zero.
inline uint32_t Read24(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16);
}
inline uint32_t Read32(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    // Each byte is widened before its shift: as a plain int, a last byte of 0x80 or more would be
    // shifted into the sign bit. The bytes 78 56 34 12 give 0x12345678.
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
inline uint32_t Read32(const void* p, unsigned offset) {
    return Read32(static_cast<const uint8_t*>(p) + offset);
}

inline void Write8(void* p, unsigned char v) {
    static_cast<uint8_t*>(p)[0] = v;
}
inline void Write8(void* p, unsigned offset, unsigned char v) {
    Write8(static_cast<uint8_t*>(p) + offset, v);
}
inline void Write16(void* p, unsigned short v) {
    uint8_t* b = static_cast<uint8_t*>(p);
    // The casts keep the low eight bits of each shift, so 0x1234 is stored as 34 12.
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}
inline void Write16(void* p, unsigned offset, unsigned short v) {
    Write16(static_cast<uint8_t*>(p) + offset, v);
}
// The top eight bits of v are dropped without notice: 0x01020304 stores 04 03 02, and the byte
// after them is left as it was.
inline void Write24(void* p, unsigned v) {
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
    b[2] = static_cast<uint8_t>(v >> 16);
}
inline void Write32(void* p, unsigned v) {
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
    b[2] = static_cast<uint8_t>(v >> 16);
    b[3] = static_cast<uint8_t>(v >> 24);
}
inline void Write32(void* p, unsigned offset, unsigned v) {
    Write32(static_cast<uint8_t*>(p) + offset, v);
}

} // namespace LittleEndian

namespace BigEndian {

inline uint8_t Read8(const void* p) {
    return static_cast<const uint8_t*>(p)[0];
}
inline uint8_t Read8(const void* p, unsigned offset) {
    return Read8(static_cast<const uint8_t*>(p) + offset);
}
inline uint16_t Read16(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    // The first byte is the high one here: 12 34 reads as 0x1234.
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline uint16_t Read16(const void* p, unsigned offset) {
    return Read16(static_cast<const uint8_t*>(p) + offset);
}
inline uint32_t Read24(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return (static_cast<uint32_t>(b[0]) << 16) | (static_cast<uint32_t>(b[1]) << 8) |
           static_cast<uint32_t>(b[2]);
}
inline uint32_t Read32(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}
inline uint32_t Read32(const void* p, unsigned offset) {
    return Read32(static_cast<const uint8_t*>(p) + offset);
}

inline void Write8(void* p, unsigned char v) {
    static_cast<uint8_t*>(p)[0] = v;
}
inline void Write8(void* p, unsigned offset, unsigned char v) {
    Write8(static_cast<uint8_t*>(p) + offset, v);
}
inline void Write16(void* p, unsigned short v) {
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
}
inline void Write16(void* p, unsigned offset, unsigned short v) {
    Write16(static_cast<uint8_t*>(p) + offset, v);
}
// As in the little-endian form the top eight bits are dropped: 0x01020304 stores 02 03 04.
inline void Write24(void* p, unsigned v) {
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v >> 16);
    b[1] = static_cast<uint8_t>(v >> 8);
    b[2] = static_cast<uint8_t>(v);
}
inline void Write32(void* p, unsigned v) {
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
}
inline void Write32(void* p, unsigned offset, unsigned v) {
    Write32(static_cast<uint8_t*>(p) + offset, v);
}

} // namespace BigEndian

#endif
