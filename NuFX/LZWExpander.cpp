#include "NuFX/LZWExpander.h"

#include "Endian/Endian.h"
#include "NuFX/Crc16.h"
#include "NuFX/ThreadWriter.h"

#include <cstring>
#include <memory>
#include <new>

namespace NuFX {

namespace {

constexpr unsigned kChunkSize = 4096;
constexpr unsigned kClearCode = 0x100;
constexpr unsigned kFirstCode = 0x101;
constexpr unsigned kTableSize = 4096;
constexpr size_t kChunkSlack = 4;

// Reads little-endian-packed codes, least significant bit first, from a byte range.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t length) : _data(data), _bits(uint64_t(length) * 8) {}

    void seekByte(size_t byte) { _pos = uint64_t(byte) * 8; }
    // The byte after the last one any bit was taken from.
    size_t alignedByte() const { return static_cast<size_t>((_pos + 7) / 8); }

    bool read(unsigned width, unsigned& code) {
        if (_pos + width > _bits)
            return false;
        size_t byte = static_cast<size_t>(_pos >> 3);
        unsigned shift = static_cast<unsigned>(_pos & 7);
        uint32_t v = _data[byte];
        // Up to 12 + 7 bits span three bytes; never touch one past the end.
        if (byte + 1 < _bits / 8)
            v |= uint32_t(_data[byte + 1]) << 8;
        if (byte + 2 < _bits / 8)
            v |= uint32_t(_data[byte + 2]) << 16;
        code = (v >> shift) & ((1u << width) - 1);
        _pos += width;
        return true;
    }

private:
    const uint8_t* _data;
    uint64_t _bits;
    uint64_t _pos = 0;
};

// The code table and the decoder's memory of the previous code. Each entry knows the length
// of its string, so a string is written in place from its end back to its start.
struct Table {
    uint16_t prefix[kTableSize];
    uint16_t length[kTableSize];
    uint8_t suffix[kTableSize];
    unsigned entry = kFirstCode;
    unsigned oldCode = 0;
    uint8_t firstChar = 0; // of the string last written
    bool fresh = true;     // the next code starts a new string and adds no entry

    Table() {
        for (unsigned i = 0; i < 256; ++i) {
            length[i] = 1;
            suffix[i] = static_cast<uint8_t>(i);
        }
    }
    void reset() {
        entry = kFirstCode;
        fresh = true;
    }
};

// The coder adds its entry before the decoder can, and widens its codes one entry early:
// the width is the one that can name the entry after the next.
inline unsigned CodeWidth(unsigned entry) {
    unsigned next = entry + 2;
    if (next <= 0x200)
        return 9;
    if (next <= 0x400)
        return 10;
    if (next <= 0x800)
        return 11;
    return 12;
}

// Writes the string of a code that is in the table; returns its first byte.
inline uint8_t WriteString(const Table& t, unsigned code, uint8_t* end) {
    while (code > 0xFF) {
        // Every entry's prefix is an earlier entry, so this ends within the table size.
        *--end = t.suffix[code];
        code = t.prefix[code];
    }
    *--end = static_cast<uint8_t>(code);
    return static_cast<uint8_t>(code);
}

// Decodes codes until exactly `length` bytes have come out.
Error DecodeLZW(BitReader& in, Table& t, uint8_t* out, unsigned length) {
    unsigned pos = 0;
    while (pos < length) {
        unsigned code;
        if (!in.read(CodeWidth(t.entry), code))
            return kErrBadData;
        if (code == kClearCode) {
            t.reset();
            continue;
        }
        if (t.fresh) {
            if (code > 0xFF)
                return kErrBadData;
            out[pos++] = static_cast<uint8_t>(code);
            t.oldCode = code;
            t.firstChar = static_cast<uint8_t>(code);
            t.fresh = false;
            continue;
        }
        unsigned size;
        if (code < t.entry) {
            size = t.length[code];
            if (size > length - pos)
                return kErrBadData;
            t.firstChar = WriteString(t, code, out + pos + size);
        } else if (code == t.entry && t.entry < kTableSize) {
            // The code the coder has just made: the previous string and its own first byte.
            size = t.length[t.oldCode] + 1u;
            if (size > length - pos)
                return kErrBadData;
            out[pos + size - 1] = t.firstChar;
            t.firstChar = WriteString(t, t.oldCode, out + pos + size - 1);
        } else {
            return kErrBadData; // not in the table
        }
        pos += size;
        if (t.entry < kTableSize) {
            t.prefix[t.entry] = static_cast<uint16_t>(t.oldCode);
            t.suffix[t.entry] = t.firstChar;
            t.length[t.entry] = static_cast<uint16_t>(t.length[t.oldCode] + 1);
            ++t.entry;
        }
        t.oldCode = code;
    }
    return kErrNone;
}

// Undoes the run-length pass: a delimiter, the byte, then the run length less one.
Error ExpandRLE(const uint8_t* in, unsigned length, uint8_t delimiter, uint8_t* out) {
    unsigned op = 0;
    for (unsigned ip = 0; ip < length;) {
        uint8_t b = in[ip++];
        if (b != delimiter) {
            if (op >= kChunkSize)
                return kErrBadData;
            out[op++] = b;
            continue;
        }
        if (length - ip < 2)
            return kErrBadData;
        uint8_t value = in[ip];
        unsigned count = unsigned(in[ip + 1]) + 1;
        ip += 2;
        if (count > kChunkSize - op)
            return kErrBadData;
        std::memset(out + op, value, count);
        op += count;
    }
    return op == kChunkSize ? kErrNone : kErrBadData;
}

} // namespace

Error LZWExpander::Expand(const uint8_t* data, size_t length, int version, ThreadWriter& out) {
    std::unique_ptr<Table> table(new (std::nothrow) Table);
    if (!table)
        return kErrOutOfMemory;
    uint8_t rle[kChunkSize];
    uint8_t chunk[kChunkSize];

    size_t headerSize = version == 1 ? 4 : 2;
    if (length < headerSize)
        return out.expected() == 0 && length == 0 ? kErrNone : kErrBadData;
    uint16_t storedCRC = version == 1 ? LittleEndian::Read16(data) : 0;
    uint8_t delimiter = data[headerSize - 1];
    uint16_t crc = 0;

    BitReader bits(data, length);
    size_t p = headerSize;
    while (!out.full()) {
        unsigned rleLength;
        bool lzw;
        if (version == 1) {
            if (length - p < 3)
                return kErrBadData;
            rleLength = LittleEndian::Read16(data + p);
            uint8_t flag = data[p + 2];
            if (flag > 1)
                return kErrBadData;
            lzw = flag == 1;
            p += 3;
            table->reset();
        } else {
            if (length - p < 2)
                return kErrBadData;
            uint16_t word = LittleEndian::Read16(data + p);
            rleLength = word & 0x1FFF;
            lzw = (word & 0x8000) != 0;
            p += 2;
            if (lzw) {
                // The chunk's compressed length follows; some archivers stored it in the
                // wrong byte order, so the codes themselves say where the chunk ends.
                if (length - p < 2)
                    return kErrBadData;
                p += 2;
            } else {
                table->reset();
            }
        }
        if (rleLength == 0 || rleLength > kChunkSize)
            return kErrBadData;

        const uint8_t* packed;
        if (lzw) {
            bits.seekByte(p);
            if (Error e = DecodeLZW(bits, *table, rle, rleLength))
                return e;
            p = bits.alignedByte();
            packed = rle;
        } else {
            if (length - p < rleLength)
                return kErrBadData;
            packed = data + p;
            p += rleLength;
        }
        const uint8_t* plain = packed;
        if (rleLength != kChunkSize) {
            if (Error e = ExpandRLE(packed, rleLength, delimiter, chunk))
                return e;
            plain = chunk;
        }
        // The last chunk is padded to 4 KiB; the padding counts in the version 1 CRC.
        if (version == 1)
            crc = Crc16::Update(crc, plain, kChunkSize);
        uint64_t take = out.remaining() < kChunkSize ? out.remaining() : kChunkSize;
        if (Error e = out.write(plain, static_cast<size_t>(take)))
            return e;
    }
    // Archivers leave a byte or so after the last chunk; room for another chunk means the
    // data hold more than the record admits to.
    if (length - p >= kChunkSlack)
        return kErrSizeMismatch;
    if (version == 1 && crc != storedCRC)
        return kErrBadDataCRC;
    return kErrNone;
}

} // namespace NuFX
