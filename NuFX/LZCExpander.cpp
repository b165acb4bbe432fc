#include "NuFX/LZCExpander.h"

#include "NuFX/ThreadWriter.h"

#include <cstring>
#include <memory>
#include <new>

namespace NuFX {

namespace {

constexpr unsigned kInitBits = 9;
constexpr unsigned kMaxBits = 16;
constexpr unsigned kClearCode = 256;
constexpr uint8_t kBlockMode = 0x80;

// Codes are taken from groups of as many bytes as the code width: eight codes per group. A
// change of width or a clear code abandons what is left of the current group.
class CodeReader {
public:
    CodeReader(const uint8_t* data, size_t length) : _data(data), _length(length) {}

    // False at the end of the input.
    bool read(unsigned& code) {
        if (_clear || _offset >= _size || freeEntry > _maxCode) {
            if (freeEntry > _maxCode) {
                ++_bits;
                _maxCode = _bits == maxBits ? (1u << maxBits) : (1u << _bits) - 1;
            }
            if (_clear) {
                _bits = kInitBits;
                _maxCode = (1u << _bits) - 1;
                _clear = false;
            }
            size_t take = _length - _pos < _bits ? _length - _pos : _bits;
            if (take == 0)
                return false;
            std::memset(_group, 0, sizeof _group);
            std::memcpy(_group, _data + _pos, take);
            _pos += take;
            _offset = 0;
            // Only whole codes count: a short last group may end in padding bits.
            if (take * 8 < _bits)
                return false;
            _size = static_cast<unsigned>(take * 8 - (_bits - 1));
        }
        unsigned byte = _offset >> 3;
        uint32_t v = uint32_t(_group[byte]) | (uint32_t(_group[byte + 1]) << 8) |
                     (uint32_t(_group[byte + 2]) << 16);
        code = (v >> (_offset & 7)) & ((1u << _bits) - 1);
        _offset += _bits;
        return true;
    }

    void clear() { _clear = true; }

    unsigned maxBits = kMaxBits;
    unsigned freeEntry = 0;

private:
    const uint8_t* _data;
    size_t _length;
    size_t _pos = 0;
    uint8_t _group[kMaxBits + 3] = {};
    unsigned _offset = 0;
    unsigned _size = 0;
    unsigned _bits = kInitBits;
    unsigned _maxCode = (1u << kInitBits) - 1;
    bool _clear = false;
};

struct Tables {
    uint16_t prefix[1u << kMaxBits];
    uint8_t suffix[1u << kMaxBits];
    uint8_t stack[(1u << kMaxBits) + 1];
};

// Collects output and stops quietly once the expected size is reached.
class Output {
public:
    explicit Output(ThreadWriter& out) : _out(out) {}
    Error put(const uint8_t* p, size_t n) {
        uint64_t room = _out.remaining() - _used;
        if (n > room)
            n = static_cast<size_t>(room);
        while (n > 0) {
            size_t part = n < sizeof _buffer - _used ? n : sizeof _buffer - _used;
            std::memcpy(_buffer + _used, p, part);
            _used += part;
            p += part;
            n -= part;
            if (_used == sizeof _buffer)
                if (Error e = flush())
                    return e;
        }
        return kErrNone;
    }
    Error flush() {
        Error e = _out.write(_buffer, _used);
        _used = 0;
        return e;
    }
    bool done() const { return _out.remaining() == _used; }

private:
    ThreadWriter& _out;
    uint8_t _buffer[16384];
    size_t _used = 0;
};

} // namespace

Error LZCExpander::Expand(const uint8_t* data, size_t length, unsigned maxBits, ThreadWriter& out) {
    bool blockMode = true;
    // The compress header: magic 1F 9D, then the code width limit and the block-mode flag.
    // A first code is below 256, so a stream without the header cannot start like this.
    if (length >= 2 && data[0] == 0x1F && data[1] == 0x9D) {
        if (length < 3)
            return kErrBadData;
        maxBits = data[2] & 0x1F;
        blockMode = (data[2] & kBlockMode) != 0;
        data += 3;
        length -= 3;
    }
    if (maxBits < kInitBits || maxBits > kMaxBits)
        return kErrBadData;
    std::unique_ptr<Tables> t(new (std::nothrow) Tables);
    if (!t)
        return kErrOutOfMemory;

    CodeReader in(data, length);
    in.maxBits = maxBits;
    const unsigned maxMaxCode = 1u << maxBits;
    const unsigned firstFree = blockMode ? kClearCode + 1 : kClearCode;
    in.freeEntry = firstFree;
    Output o(out);

    unsigned code;
    if (!in.read(code))
        return o.flush();
    if (code > 0xFF)
        return kErrBadData;
    unsigned oldCode = code;
    uint8_t finalChar = static_cast<uint8_t>(code);
    if (Error e = o.put(&finalChar, 1))
        return e;
    while (!o.done() && in.read(code)) {
        if (code == kClearCode && blockMode) {
            // The next code lands in slot 256, which no code can name; then the table goes on.
            in.freeEntry = firstFree - 1;
            in.clear();
            continue;
        }
        unsigned inCode = code;
        unsigned depth = 0;
        if (code > in.freeEntry || (code == in.freeEntry && code >= maxMaxCode))
            return kErrBadData; // not in the table
        if (code == in.freeEntry) {
            t->stack[depth++] = finalChar;
            code = oldCode;
        }
        while (code >= 256) {
            if (depth >= (1u << kMaxBits))
                return kErrBadData;
            t->stack[depth++] = t->suffix[code];
            code = t->prefix[code];
        }
        finalChar = static_cast<uint8_t>(code);
        t->stack[depth++] = finalChar;
        // Reverse in place, then hand on.
        for (unsigned i = 0, j = depth - 1; i < j; ++i, --j) {
            uint8_t x = t->stack[i];
            t->stack[i] = t->stack[j];
            t->stack[j] = x;
        }
        if (Error e = o.put(t->stack, depth))
            return e;
        if (in.freeEntry < maxMaxCode) {
            t->prefix[in.freeEntry] = static_cast<uint16_t>(oldCode);
            t->suffix[in.freeEntry] = finalChar;
            ++in.freeEntry;
        }
        oldCode = inCode;
    }
    return o.flush();
}

} // namespace NuFX
