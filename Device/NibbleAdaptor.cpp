#include "Device/NibbleAdaptor.h"

#include "Device/CircleBuffer.h"
#include "Pellix/Exception.h"
#include "Pellix/Log.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

int64_t FindByte(const void* buffer, unsigned char value, unsigned int length, unsigned int start) {
    // Keeps length - start from wrapping. The offset returned counts from the buffer's beginning,
    // not from start.
    if (start >= length)
        return -1;
    const unsigned char* base = static_cast<const unsigned char*>(buffer);
    const void* hit = std::memchr(base + start, value, length - start);
    return hit ? static_cast<const unsigned char*>(hit) - base : -1;
}

namespace Device {

namespace {

// The 64 disk bytes of 6-and-2 encoding, in value order.
constexpr unsigned char kWriteTable[64] = {
    0x96, 0x97, 0x9A, 0x9B, 0x9D, 0x9E, 0x9F, 0xA6, 0xA7, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB2, 0xB3,
    0xB4, 0xB5, 0xB6, 0xB7, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xCB, 0xCD, 0xCE, 0xCF, 0xD3,
    0xD6, 0xD7, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xE5, 0xE6, 0xE7, 0xE9, 0xEA, 0xEB, 0xEC,
    0xED, 0xEE, 0xEF, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};

constexpr unsigned kReadBase = 0x90;

// Disk byte - 0x90 -> its value, 0xFF where the byte is not a disk byte.
constexpr std::array<unsigned char, 112> MakeReadTable() {
    std::array<unsigned char, 112> table{};
    for (auto& entry : table)
        entry = 0xFF;
    // 0x96 fills entry 6 with value 0, and 0xFF fills the last entry, 111, with 63.
    for (unsigned v = 0; v < 64; ++v)
        table[kWriteTable[v] - kReadBase] = static_cast<unsigned char>(v);
    return table;
}

constexpr std::array<unsigned char, 112> kReadTable = MakeReadTable();

// The two low bits of a data byte are stored exchanged in the auxiliary nibbles.
constexpr unsigned char Swap2(unsigned v) {
    // 1 becomes 2 and 2 becomes 1, while 0 and 3 stay. Applied twice it gives the value back, so
    // reading and writing share it.
    return static_cast<unsigned char>(((v & 1) << 1) | ((v >> 1) & 1));
}

constexpr unsigned kSectorCount = NibbleAdaptor::kTracks * NibbleAdaptor::kSectors;
constexpr unsigned kAuxCount = 86;

// Next position on the ring; position is below length.
inline uint32_t Next(uint32_t position, uint32_t length) {
    return position + 1 == length ? 0 : position + 1;
}

} // namespace

NibbleAdaptor::NibbleAdaptor(void* address, unsigned int length)
    : _address(static_cast<unsigned char*>(address)), _length(length),
      _index(kSectorCount, kMissing) {
    CircleBuffer ring(_address, _length);
    // Offsets from a found 0xD5 may run past the end of the buffer, as far as the ring goes.
    auto at = [&](uint64_t position) { return ring[static_cast<unsigned>(position % _length)]; };

    bool pending = false;
    unsigned pendingTrack = 0;
    unsigned pendingSector = 0;
    uint64_t position = 0;
    while (position < _length) {
        int64_t found = FindByte(_address, 0xD5, _length, static_cast<unsigned>(position));
        if (found < 0)
            break;
        uint64_t mark = static_cast<uint64_t>(found);
        if (at(mark + 1) == 0xAA && at(mark + 2) == 0x96 && at(mark + 11) == 0xDE &&
            at(mark + 12) == 0xAA) {
            unsigned volume = decode44(at(mark + 3), at(mark + 4));
            unsigned track = decode44(at(mark + 5), at(mark + 6));
            unsigned sector = decode44(at(mark + 7), at(mark + 8));
            unsigned checksum = decode44(at(mark + 9), at(mark + 10));
            if ((volume ^ track ^ sector ^ checksum) != 0)
                throw Pellix::Exception("NibbleAdaptor::NibbleAdaptor: Invalid address checksum.");
            if (track >= kTracks || sector >= kSectors)
                throw Pellix::Exception("NibbleAdaptor::NibbleAdaptor: Invalid track/sector.");
            pending = true;
            pendingTrack = track;
            pendingSector = sector;
            position = mark + 14;
            continue;
        }
        if (pending && at(mark + 1) == 0xAA && at(mark + 2) == 0xAD) {
            uint32_t& entry = _index[pendingTrack * kSectors + pendingSector];
            if (entry != kMissing)
                Pellix::Log::Error("track %u sector %u duplicated.\n", pendingTrack, pendingSector);
            entry = static_cast<uint32_t>((mark + 3) % _length);
            pending = false;
        }
        position = mark + 1;
    }

    // The last address field's data field may have wrapped round to the start of the buffer.
    if (pending) {
        int64_t found = FindByte(_address, 0xD5, _length, 0);
        if (found >= 0) {
            uint64_t mark = static_cast<uint64_t>(found);
            if (at(mark + 1) == 0xAA && at(mark + 2) == 0xAD)
                _index[pendingTrack * kSectors + pendingSector] =
                    static_cast<uint32_t>((mark + 3) % _length);
        }
    }

    for (unsigned i = 0; i < kSectorCount; ++i)
        if (_index[i] == kMissing)
            Pellix::Log::Error("Error: track %u sector %u missing.\n", i / kSectors, i % kSectors);
}

NibbleAdaptor::~NibbleAdaptor() = default;

// Gives the offset of the sector's first data nibble; operation only names the public call in the
// message.
uint32_t NibbleAdaptor::locate(TrackSector ts, const char* operation) const {
    if (ts.track >= kTracks || ts.sector >= kSectors)
        throw Pellix::Exception(std::string("NibbleAdaptor::") + operation +
                                ": Invalid track/sector.");
    uint32_t position = _index[ts.track * kSectors + ts.sector];
    if (position == kMissing)
        throw Pellix::Exception(std::string("NibbleAdaptor::") + operation +
                                ": Missing track/sector.");
    return position;
}

void NibbleAdaptor::readTrackSector(TrackSector ts, void* buffer) {
    uint32_t p = locate(ts, "readTrackSector");
    if (!DecodeData(_address, _length, p, buffer))
        Pellix::Log::Error("Invalid checksum on track %u, sector %u\n", ts.track, ts.sector);
}

// Each nibble holds a value XORed with the one before it, so the running x is the current value.
// The first 86 values carry the low bit pairs of up to three bytes each, the next 256 the high six
// bits, and the last nibble must equal the final x.
bool NibbleAdaptor::DecodeData(const unsigned char* ring, uint32_t length, uint32_t start,
                               void* buffer) {
    uint32_t p = start;
    // Decoded aside, so a bad nibble leaves the caller's buffer as it was.
    unsigned char aux[258] = {};
    unsigned char data[256];
    unsigned char x = 0;
    // 3 * 86 is 258, so the last two entries of aux are filled but belong to no data byte.
    for (unsigned i = 0; i < kAuxCount; ++i) {
        x ^= decode62(ring[p]);
        p = Next(p, length);
        aux[i] = Swap2(x & 3);
        aux[i + 86] = Swap2((x >> 2) & 3);
        aux[i + 172] = Swap2((x >> 4) & 3);
    }
    for (unsigned i = 0; i < 256; ++i) {
        x ^= decode62(ring[p]);
        p = Next(p, length);
        data[i] = static_cast<unsigned char>((x << 2) | aux[i]);
    }
    const bool good = decode62(ring[p]) == x;
    std::memcpy(buffer, data, sizeof data);
    return good;
}

uint32_t NibbleAdaptor::writable(TrackSector ts) const {
    uint32_t start = locate(ts, "writeTrackSector");
    // A data field cut short by the next field, or on a ring too small for it, would have its
    // 343 nibbles written over the start of a field (its own prologue included).
    uint32_t p = start;
    // 0xD5 is not in kWriteTable, so one found here is a field's marker and not data.
    for (unsigned i = 0; i < kDataNibbles; ++i) {
        if (_address[p] == 0xD5)
            throw Pellix::Exception(
                "NibbleAdaptor::writeTrackSector: Data field overlaps another field.");
        p = Next(p, _length);
    }
    return start;
}

void NibbleAdaptor::writeTrackSector(TrackSector ts, const void* buffer) {
    uint32_t p = writable(ts);
    unsigned char nibbles[kDataNibbles];
    // Encoded in full before the first nibble of the ring changes.
    EncodeData(buffer, nibbles);
    for (unsigned char nibble : nibbles) {
        _address[p] = nibble;
        p = Next(p, _length);
    }
}

void NibbleAdaptor::EncodeData(const void* buffer, unsigned char nibbles[kDataNibbles]) {
    const unsigned char* data = static_cast<const unsigned char*>(buffer);
    unsigned char aux[kAuxCount] = {};
    // Byte 100 with value 0xC6: its low bits, 2, are exchanged to 1 and go into aux[14] (100 %
    // 86), shifted left by 2 because 100 / 86 is 1. Its high six bits, 0x31, follow in the last
    // loop.
    for (unsigned i = 0; i < 256; ++i)
        aux[i % kAuxCount] |=
            static_cast<unsigned char>(Swap2(data[i] & 3) << (2 * (i / kAuxCount)));

    unsigned n = 0;
    unsigned char prev = 0;
    for (unsigned i = 0; i < kAuxCount; ++i) {
        // Both operands are below 64, so their XOR is too, and encode62 has no cause to throw.
        nibbles[n++] = encode62(aux[i] ^ prev);
        prev = aux[i];
    }
    for (unsigned i = 0; i < 256; ++i) {
        unsigned char v = data[i] >> 2;
        nibbles[n++] = encode62(v ^ prev);
        prev = v;
    }
    nibbles[n] = encode62(prev);
}

// The first four blocks of a track take the even sectors and the other four the odd ones. Block 1
// gives 4 and 6; block 5 gives 20 and 22, which become 5 and 7.
unsigned NibbleAdaptor::BlockSector(unsigned int block, unsigned int half) {
    unsigned sector = 4 * (block % 8) + 2 * half;
    return sector >= 16 ? sector - 15 : sector;
}

void NibbleAdaptor::readBlock(unsigned int block, void* buffer) {
    unsigned char data[512];
    // Both halves are gathered first, so a throw in the second leaves the caller's buffer
    // untouched.
    for (unsigned half = 0; half < 2; ++half)
        readTrackSector(TrackSector(block / 8, BlockSector(block, half)), data + half * 256);
    std::memcpy(buffer, data, sizeof data);
}

void NibbleAdaptor::writeBlock(unsigned int block, const void* buffer) {
    const unsigned char* data = static_cast<const unsigned char*>(buffer);
    // Both halves are checked first, so a block with a missing half is not half written.
    for (unsigned half = 0; half < 2; ++half)
        writable(TrackSector(block / 8, BlockSector(block, half)));
    for (unsigned half = 0; half < 2; ++half)
        writeTrackSector(TrackSector(block / 8, BlockSector(block, half)), data + half * 256);
}

// The first byte carries the odd bits, the second the even ones, with the gaps set to 1. 0x11 is
// stored as AA BB: AA shifted with a 1 behind it is 0x155, and masking with BB leaves 0x11.
unsigned char NibbleAdaptor::decode44(unsigned char a, unsigned char b) {
    return static_cast<unsigned char>(((a << 1) | 1) & b);
}

std::pair<unsigned char, unsigned char> NibbleAdaptor::encode44(unsigned char v) {
    return {static_cast<unsigned char>((v >> 1) | 0xAA), static_cast<unsigned char>(v | 0xAA)};
}

unsigned char NibbleAdaptor::encode62(unsigned char v) {
    if (v >= 64)
        throw Pellix::Exception("NibbleAdaptor::encode62: Invalid 6-2 value.");
    return kWriteTable[v];
}

unsigned char NibbleAdaptor::decode62(unsigned char b) {
    // The table covers 0x90 to 0xFF; a smaller byte would wrap the index.
    unsigned char v = b < kReadBase ? 0xFF : kReadTable[b - kReadBase];
    if (v == 0xFF)
        throw Pellix::Exception("decode62: Invalid 6-2 encoding.");
    return v;
}

} // namespace Device
