/*
 * Turns a block volume into the nibbles, bits or flux timings of a disk's tracks and wraps them in
 * a capture file. Data flows one way: nibbles() lays out a track and marks its sync bytes, bits()
 * widens those to ten bits, and Flux() turns the bits into intervals. woz() uses the last two,
 * while nib() takes the nibbles directly. The file is one growing byte vector in which chunks are
 * appended and earlier fields are patched by offset, so the checksum has to be computed last.
 */
#include "tools/lib/WozBuilder.h"

#include "Device/NibbleAdaptor.h"
#include "Endian/Endian.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <zlib.h>

namespace Tools {

namespace {

constexpr unsigned kStartGap = 64;
constexpr unsigned kAddressGap = 6;
constexpr unsigned kSectorGap = 20;
constexpr unsigned kBitTiming = 32; // 4 microseconds in 125 ns ticks
constexpr size_t kWoz1TrackLength = 6656;
// The ten bytes between this and the full track length hold the byte count, bit count and splice
// fields written after the bits.
constexpr size_t kWoz1BitsLength = 6646;
constexpr size_t kBlock = 512;

// Overwrites bytes in place, so the vector must already reach past the field.
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t value) {
    LittleEndian::Write32(&v[at], value);
}

void Put16(std::vector<uint8_t>& v, size_t at, unsigned value) {
    LittleEndian::Write16(&v[at], static_cast<unsigned short>(value));
}

// Appends a chunk header and returns where its data starts.
size_t Chunk(std::vector<uint8_t>& v, const char* id, size_t length) {
    // The result is an offset rather than a pointer because a later chunk's resize can move the
    // storage. New bytes are zero, so callers write only the fields that differ from that.
    const size_t at = v.size();
    v.resize(at + 8 + length, 0);
    std::memcpy(&v[at], id, 4);
    Put32(v, at + 4, static_cast<uint32_t>(length));
    return at + 8;
}

void Info(std::vector<uint8_t>& v, size_t at, unsigned version, unsigned diskType) {
    v[at] = static_cast<uint8_t>(version);
    v[at + 1] = static_cast<uint8_t>(diskType);
    v[at + 2] = 1; // write protected
    const char creator[] = "pellix WozBuilder";
    std::memset(&v[at + 5], ' ', 32);
    // The terminating zero is left out, so the rest of the 32-byte field keeps its spaces.
    std::memcpy(&v[at + 5], creator, sizeof creator - 1);
}

// The quarter tracks that show track t: its own and its neighbours, as capture tools fill
// them for a disk written on whole tracks.
void Map(std::vector<uint8_t>& v, size_t at, unsigned track, unsigned index) {
    // Track 1 fills entries 3, 4 and 5, and track 0 only 0 and 1, since -1 is skipped. Entry 4t +
    // 2 is not touched and keeps the 0xFF the caller must have filled in beforehand.
    for (int q = static_cast<int>(track) * 4 - 1; q <= static_cast<int>(track) * 4 + 1; ++q)
        if (q >= 0 && q < 160)
            v[at + static_cast<size_t>(q)] = static_cast<uint8_t>(index);
}

void Seal(std::vector<uint8_t>& v, bool wrong) {
    // The sum covers all that follows the 12-byte header, so any byte changed after this call
    // would make it stale.
    uint32_t crc = static_cast<uint32_t>(crc32(0L, &v[12], static_cast<uInt>(v.size() - 12)));
    Put32(v, 8, wrong ? crc ^ 1 : crc);
}

std::vector<uint8_t> Header(const char* signature) {
    // The last four of the 12 bytes stay zero until Seal stores the CRC there.
    std::vector<uint8_t> v(12, 0);
    std::memcpy(&v[0], signature, 4);
    std::memcpy(&v[4], "\xFF\x0A\x0D\x0A", 4);
    return v;
}

// Flux timings of a bit stream: the ticks from one transition (a one bit) to the next.
std::vector<uint8_t> Flux(const std::vector<uint8_t>& bits, uint32_t bitCount) {
    std::vector<uint8_t> out;
    uint32_t ticks = 0;
    for (uint32_t i = 0; i < bitCount; ++i) {
        ticks += kBitTiming;
        if (!((bits[i >> 3] >> (7 - (i & 7))) & 1))
            continue;
        // A byte of 255 means the interval goes on, so the closing byte must be below 255, even if
        // it is 0. Bits 1001 end with 96 ticks in one byte; eight cells between ones give 256,
        // stored as 255 and 1.
        for (; ticks >= 255; ticks -= 255)
            out.push_back(255);
        out.push_back(static_cast<uint8_t>(ticks));
        ticks = 0;
    }
    return out;
}

} // namespace

WozBuilder::WozBuilder(std::vector<uint8_t> volume) : _volume(std::move(volume)) {
    // Also cuts a longer volume. The fixed size keeps the sector reads in nibbles() in range, as
    // track 34 ends with block 279.
    _volume.resize(kVolumeBytes, 0);
}

std::vector<uint8_t> WozBuilder::nibbles(unsigned track, std::vector<bool>* sync) const {
    std::vector<uint8_t> out;
    std::vector<bool> marks;
    // Both helpers extend out and marks together, so marks[i] always describes out[i].
    auto put = [&](std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) {
            out.push_back(b);
            marks.push_back(false);
        }
    };
    auto gap = [&](unsigned n) {
        out.insert(out.end(), n, 0xFF);
        marks.insert(marks.end(), n, true);
    };
    auto fourAndFour = [&](unsigned v) {
        auto [a, b] = Device::NibbleAdaptor::encode44(static_cast<unsigned char>(v));
        put({a, b});
    };

    gap(kStartGap);
    if (absentTracks.count(track) == 0) {
        const unsigned sectors = thirteenSector ? 13 : kSectors;
        for (unsigned s = 0; s < sectors; ++s) {
            put({0xD5, 0xAA, static_cast<uint8_t>(thirteenSector ? 0xB5 : 0x96)});
            fourAndFour(volumeNumber);
            fourAndFour(track);
            fourAndFour(s);
            // The checksum is the XOR of the three values before it: volume 254, track 17, sector
            // 3 gives 236.
            fourAndFour(volumeNumber ^ track ^ s);
            put({0xDE, 0xAA, 0xEB});
            gap(kAddressGap);
            if (thirteenSector) {
                gap(kSectorGap);
                continue;
            }
            // Physical sector s of the track is half of one block of the ProDOS order.
            unsigned block = 0, half = 0;
            // BlockSector maps a block half to its sector, so the inverse is found by trying all
            // 16 pairs. Track 17 covers blocks 136 to 143.
            for (unsigned b = 0; b < 8; ++b)
                for (unsigned h = 0; h < 2; ++h)
                    if (Device::NibbleAdaptor::BlockSector(b, h) == s) {
                        block = track * 8 + b;
                        half = h;
                    }
            unsigned char data[Device::NibbleAdaptor::kDataNibbles];
            Device::NibbleAdaptor::EncodeData(&_volume[size_t{block} * 512 + half * 256], data);
            if (badChecksums.count({track, s})) {
                // Another disk byte: still a valid nibble, but no longer the checksum.
                unsigned char& last = data[Device::NibbleAdaptor::kDataNibbles - 1];
                last = last == 0x96 ? 0x97 : 0x96;
            }
            put({0xD5, 0xAA, 0xAD});
            for (unsigned char n : data)
                put({n});
            put({0xDE, 0xAA, 0xEB});
            gap(kSectorGap);
        }
    }
    if (sync)
        *sync = marks;
    return out;
}

std::vector<uint8_t> WozBuilder::bits(unsigned track, uint32_t* bitCount) const {
    std::vector<bool> sync;
    const std::vector<uint8_t> n = nibbles(track, &sync);
    std::vector<uint8_t> out;
    uint32_t count = 0;
    auto push = [&](bool one) {
        // A new byte starts at each multiple of eight bits, so the last one may be padded with
        // zeros and only the count tells where the track ends.
        if ((count & 7) == 0)
            out.push_back(0);
        if (one)
            out.back() |= static_cast<uint8_t>(0x80 >> (count & 7));
        ++count;
    };
    for (size_t i = 0; i < n.size(); ++i) {
        for (int b = 7; b >= 0; --b)
            push((n[i] >> b) & 1);
        if (sync[i]) { // two more zero bits: the self-sync byte
            push(false);
            push(false);
        }
    }
    *bitCount = count;
    return out;
}

std::vector<uint8_t> WozBuilder::woz(unsigned version) const {
    if (version != 1 && version != 2)
        throw std::invalid_argument("WozBuilder::woz: version 1 or 2");
    // Version 1 ignores fluxTracks, so those tracks are then stored as bits like the others.
    const bool flux = version == 2 && !fluxTracks.empty();
    std::vector<uint8_t> v = Header(version == 1 ? "WOZ1" : "WOZ2");
    const size_t info = Chunk(v, "INFO", 60);
    Info(v, info, version == 1 ? 1 : (flux ? 3 : 2), diskType);
    const size_t tmap = Chunk(v, "TMAP", 160);
    std::memset(&v[tmap], 0xFF, 160);

    std::vector<unsigned> present;
    for (unsigned t = 0; t < kTracks; ++t)
        if (absentTracks.count(t) == 0 && !(flux && fluxTracks.count(t)))
            present.push_back(t);

    if (version == 1) {
        const size_t trks = Chunk(v, "TRKS", present.size() * kWoz1TrackLength);
        // Slots are packed without holes. With track 17 absent, track 18 takes slot 17, and TMAP
        // entries 71 to 73 point to it.
        for (size_t i = 0; i < present.size(); ++i) {
            uint32_t count = 0;
            const std::vector<uint8_t> b = bits(present[i], &count);
            if (b.size() > kWoz1BitsLength)
                throw std::length_error("WozBuilder::woz: track too long for WOZ 1");
            const size_t at = trks + i * kWoz1TrackLength;
            std::memcpy(&v[at], b.data(), b.size());
            Put16(v, at + 6646, static_cast<unsigned>(b.size()));
            Put16(v, at + 6648, count);
            Put16(v, at + 6650, 0xFFFF); // no splice point
            Map(v, tmap, present[i], static_cast<unsigned>(i));
        }
        Seal(v, wrongCRC);
        return v;
    }

    // WOZ 2: a table of 160 track entries, then each track's data in whole 512-byte blocks
    // from block 3 on.
    std::vector<std::vector<uint8_t>> data;
    std::vector<uint32_t> counts;
    for (unsigned t : present) {
        uint32_t count = 0;
        data.push_back(bits(t, &count));
        counts.push_back(count);
        Map(v, tmap, t, static_cast<unsigned>(data.size() - 1));
    }
    // Flux entries follow the bit tracks in the same table, so an index below present.size() means
    // bits. Their count is in bytes, not bits.
    std::vector<std::pair<unsigned, unsigned>> fluxIndex; // track, entry
    if (flux)
        for (unsigned t : fluxTracks) {
            if (absentTracks.count(t))
                continue;
            uint32_t count = 0;
            const std::vector<uint8_t> b = bits(t, &count);
            data.push_back(Flux(b, count));
            counts.push_back(static_cast<uint32_t>(data.back().size()));
            fluxIndex.push_back({t, static_cast<unsigned>(data.size() - 1)});
        }
    size_t blocks = 0, largest = 0, largestFlux = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        const size_t n = (data[i].size() + kBlock - 1) / kBlock;
        blocks += n;
        size_t& top = i < present.size() ? largest : largestFlux;
        top = std::max(top, n);
    }
    // The 1280 bytes are 160 entries of eight. The header and the INFO and TMAP chunks take 248
    // bytes and this chunk's header eight, so the table ends at 1536, exactly block 3.
    const size_t trks = Chunk(v, "TRKS", 1280 + blocks * kBlock);
    size_t block = 3;
    for (size_t i = 0; i < data.size(); ++i) {
        const size_t n = (data[i].size() + kBlock - 1) / kBlock;
        Put16(v, trks + i * 8, static_cast<unsigned>(block));
        Put16(v, trks + i * 8 + 2, static_cast<unsigned>(n));
        Put32(v, trks + i * 8 + 4, counts[i]);
        std::memcpy(&v[block * kBlock], data[i].data(), data[i].size());
        block += n;
    }
    v[info + 37] = 1;          // sides
    v[info + 38] = 1;          // boot sector format: 16-sector
    v[info + 39] = kBitTiming; // optimal bit timing
    Put16(v, info + 44, static_cast<unsigned>(largest));
    if (flux) {
        // The FLUX chunk starts a block of its own, which the INFO chunk names.
        Put16(v, info + 46, static_cast<unsigned>(v.size() / kBlock));
        Put16(v, info + 48, static_cast<unsigned>(largestFlux));
        const size_t map = Chunk(v, "FLUX", 160);
        std::memset(&v[map], 0xFF, 160);
        for (auto [t, entry] : fluxIndex)
            Map(v, map, t, entry);
    }
    Seal(v, wrongCRC);
    return v;
}

std::vector<uint8_t> WozBuilder::nib(unsigned trackLength) const {
    std::vector<uint8_t> out;
    for (unsigned t = 0; t < kTracks; ++t) {
        std::vector<uint8_t> n = nibbles(t);
        if (n.size() > trackLength)
            throw std::length_error("WozBuilder::nib: track too long");
        // Absent tracks are padded as well, so track t always starts at t * trackLength.
        n.resize(trackLength, 0xFF);
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

void WozBuilder::write(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state, so this one test covers opening and
    // writing.
    if (!f)
        throw std::runtime_error("WozBuilder::write: cannot write " + path);
}

} // namespace Tools
