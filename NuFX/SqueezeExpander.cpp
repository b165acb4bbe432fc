/*
 * Expands squeezed data in one pass: a Huffman tree read from the front turns bits into values, a
 * small state machine undoes the run-length coding, and Output gathers the bytes in blocks for the
 * ThreadWriter. The tree is checked in full before any bit is decoded, so the decoding loop
 * indexes it without further tests. Output sums the bytes as they are put, after run expansion,
 * and that sum is what a stored checksum is compared with.
 */
#include "NuFX/SqueezeExpander.h"

#include "Endian/Endian.h"
#include "NuFX/ThreadWriter.h"

#include <cstring>

namespace NuFX {

namespace {

// A binary tree with 257 leaves, the 256 byte values and the end mark, has 256 inner nodes.
constexpr unsigned kMaxNodes = 256;
constexpr unsigned kEndOfFile = 256;
constexpr uint8_t kRunDelimiter = 0x90;

// Collects output bytes and hands them on in blocks; keeps the plain checksum.
class Output {
public:
    explicit Output(ThreadWriter& out) : _out(out) {}

    Error put(uint8_t b) {
        _sum = static_cast<uint16_t>(_sum + b);
        _buffer[_used++] = b;
        return _used == sizeof _buffer ? flush() : kErrNone;
    }
    Error flush() {
        Error e = _out.write(_buffer, _used);
        _used = 0;
        return e;
    }
    uint16_t sum() const { return _sum; }

private:
    ThreadWriter& _out;
    uint8_t _buffer[4096];
    size_t _used = 0;
    uint16_t _sum = 0;
};

} // namespace

Error SqueezeExpander::Expand(const uint8_t* data, size_t length, ThreadWriter& out) {
    size_t p = 0;
    bool hasChecksum = false;
    uint16_t checksum = 0;
    // A node count is at most 256, so these two bytes can only be the stand-alone magic.
    if (length >= 4 && data[0] == 0x76 && data[1] == 0xFF) {
        hasChecksum = true;
        checksum = LittleEndian::Read16(data + 2);
        p = 4;
        // A zero-terminated field follows the checksum and is skipped; without its zero the header
        // is incomplete.
        while (p < length && data[p] != 0)
            ++p;
        if (p == length)
            return kErrBadData;
        ++p;
    }
    if (length - p < 2)
        return kErrBadData;
    unsigned nodeCount = LittleEndian::Read16(data + p);
    p += 2;
    // Each node takes four bytes, two 16-bit children; this check lets the loop below read them
    // without testing the length.
    if (nodeCount > kMaxNodes || (length - p) / 4 < nodeCount)
        return kErrBadData;
    int16_t nodes[kMaxNodes][2];
    for (unsigned i = 0; i < nodeCount; ++i) {
        for (int side = 0; side < 2; ++side) {
            int16_t child = static_cast<int16_t>(LittleEndian::Read16(data + p));
            p += 2;
            // A child is a later node or a literal: -1 is byte 0 ... -257 the end mark.
            if (child >= 0 ? unsigned(child) >= nodeCount : child < -int(kEndOfFile) - 1)
                return kErrBadData;
            nodes[i][side] = child;
        }
    }

    Output o(out);
    // An empty tree yields no output, and a stored checksum must then be 0.
    if (nodeCount > 0) {
        bool delimiterSeen = false;
        uint8_t last = 0;
        unsigned node = 0;
        bool ended = false;
        for (; p < length && !ended; ++p) {
            uint8_t byte = data[p];
            for (int bit = 0; bit < 8; ++bit, byte >>= 1) {
                // Bits are taken lowest first, and each step uses one, so the walk ends with the
                // input.
                int child = nodes[node][byte & 1];
                if (child >= 0) {
                    node = static_cast<unsigned>(child);
                    continue;
                }
                node = 0;
                // Child -66 gives -(-66 + 1) = 65, and -257 gives 256, the end mark.
                unsigned value = static_cast<unsigned>(-(child + 1));
                if (value == kEndOfFile) {
                    ended = true;
                    break;
                }
                Error e = kErrNone;
                // The values 0x41, 0x90, 5 give five bytes of 0x41: one put as a literal, four
                // more here. 0x90, 0 gives a single 0x90.
                if (delimiterSeen) {
                    delimiterSeen = false;
                    if (value == 0) {
                        last = kRunDelimiter;
                        e = o.put(kRunDelimiter);
                    } else {
                        // The count includes the byte already written.
                        for (unsigned n = 1; n < value && !e; ++n)
                            e = o.put(last);
                    }
                } else if (value == kRunDelimiter) {
                    delimiterSeen = true;
                } else {
                    last = static_cast<uint8_t>(value);
                    e = o.put(last);
                }
                if (e)
                    return e;
            }
        }
        if (!ended)
            return kErrBadData;
    }
    // The last partial block goes out before the checksum test, so a mismatch is reported after
    // the data were handed on.
    if (Error e = o.flush())
        return e;
    if (hasChecksum && o.sum() != checksum)
        return kErrBadDataCRC;
    return kErrNone;
}

} // namespace NuFX
