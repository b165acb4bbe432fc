#include "Device/NibbleAdaptor.h"
#include "Device/CircleBuffer.h"
#include "Pellix/Exception.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

using Device::NibbleAdaptor;
using Device::TrackSector;
using Bytes = std::vector<unsigned char>;
using testsupport::thrownMessage;

namespace {

// The 6-and-2 disk bytes, kept apart from the library's copy so the two can disagree.
const unsigned char kDiskBytes[64] = {
    0x96, 0x97, 0x9A, 0x9B, 0x9D, 0x9E, 0x9F, 0xA6, 0xA7, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB2, 0xB3,
    0xB4, 0xB5, 0xB6, 0xB7, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xCB, 0xCD, 0xCE, 0xCF, 0xD3,
    0xD6, 0xD7, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xE5, 0xE6, 0xE7, 0xE9, 0xEA, 0xEB, 0xEC,
    0xED, 0xEE, 0xEF, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};

unsigned char Reversed2(unsigned v) {
    return static_cast<unsigned char>(((v & 1) << 1) | ((v >> 1) & 1));
}

// The 343 data nibbles of a sector: 86 values of the low bit pairs (bits reversed, three bytes
// to a value), 256 values of the high six bits, each sent as its XOR with the previous value,
// then the last value as the checksum.
Bytes Nibblize(const unsigned char* data) {
    unsigned char six[342];
    for (unsigned i = 0; i < 86; ++i) {
        unsigned v = 0;
        for (unsigned k = 0; k < 3; ++k)
            if (i + 86 * k < 256)
                v |= Reversed2(data[i + 86 * k] & 3) << (2 * k);
        six[i] = static_cast<unsigned char>(v);
    }
    for (unsigned i = 0; i < 256; ++i)
        six[86 + i] = data[i] >> 2;
    Bytes out;
    unsigned char prev = 0;
    for (unsigned char v : six) {
        out.push_back(kDiskBytes[v ^ prev]);
        prev = v;
    }
    out.push_back(kDiskBytes[prev]);
    return out;
}

Bytes Pattern(unsigned track, unsigned sector, unsigned salt = 0) {
    Bytes data(256);
    uint32_t x = (track * 16 + sector + 1) * 2654435761u + salt * 40503u;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    return data;
}

// Lays out nibble tracks the way a 16-sector formatter does, remembering where each field went.
class TrackWriter {
public:
    void gap(size_t n) { _bytes.insert(_bytes.end(), n, 0xFF); }

    // Returns the position of the field's 0xD5.
    size_t address(unsigned volume, unsigned track, unsigned sector, int checksumError = 0) {
        size_t mark = _bytes.size();
        put({0xD5, 0xAA, 0x96});
        unsigned checksum = (volume ^ track ^ sector) + checksumError;
        for (unsigned v : {volume, track, sector, checksum}) {
            put({static_cast<unsigned char>((v >> 1) | 0xAA),
                 static_cast<unsigned char>(v | 0xAA)});
        }
        put({0xDE, 0xAA, 0xEB});
        return mark;
    }

    size_t data(const Bytes& data) {
        size_t mark = _bytes.size();
        put({0xD5, 0xAA, 0xAD});
        Bytes nibbles = Nibblize(data.data());
        _bytes.insert(_bytes.end(), nibbles.begin(), nibbles.end());
        put({0xDE, 0xAA, 0xEB});
        return mark;
    }

    // A whole sector as a formatter writes it; returns the data field's 0xD5.
    size_t sector(unsigned track, unsigned sector, const Bytes& bytes) {
        address(254, track, sector);
        gap(6);
        size_t mark = data(bytes);
        gap(20);
        return mark;
    }

    // Sixteen sectors in a 2:1 physical interleave, so the index has to follow the address
    // fields rather than the order of the fields.
    void track(unsigned track) {
        gap(48);
        for (unsigned i = 0; i < 16; ++i) {
            unsigned s = (i * 9) % 16;
            dataMarks[track * 16 + s] = sector(track, s, Pattern(track, s));
        }
    }

    void put(std::initializer_list<unsigned char> bytes) {
        _bytes.insert(_bytes.end(), bytes.begin(), bytes.end());
    }
    size_t size() const { return _bytes.size(); }
    Bytes& bytes() { return _bytes; }

    std::map<unsigned, size_t> dataMarks; // track * 16 + sector -> data field's 0xD5

private:
    Bytes _bytes;
};

Bytes Disk(unsigned tracks = 35) {
    TrackWriter w;
    for (unsigned t = 0; t < tracks; ++t)
        w.track(t);
    return w.bytes();
}

// Builds an adaptor and returns what its scan wrote to standard error.
std::string Scan(std::unique_ptr<NibbleAdaptor>& adaptor, Bytes& buffer) {
    testing::internal::CaptureStderr();
    try {
        adaptor = std::make_unique<NibbleAdaptor>(buffer.data(), buffer.size());
    } catch (...) {
        testing::internal::GetCapturedStderr();
        throw;
    }
    return testing::internal::GetCapturedStderr();
}

std::string MissingLines(unsigned fromTrack, unsigned toTrack) {
    std::string out;
    for (unsigned t = fromTrack; t <= toTrack; ++t)
        for (unsigned s = 0; s < 16; ++s)
            out += "Error: track " + std::to_string(t) + " sector " + std::to_string(s) +
                   " missing.\n";
    return out;
}

// Positions of the 343 data nibbles of a field whose 0xD5 lies at mark, on a ring of length n.
std::vector<size_t> NibblePositions(size_t mark, size_t n) {
    std::vector<size_t> out;
    for (size_t k = 0; k < 343; ++k)
        out.push_back((mark + 3 + k) % n);
    return out;
}

} // namespace

TEST(NibbleCodec, FourAndFour) {
    for (unsigned v = 0; v < 256; ++v) {
        auto [a, b] = NibbleAdaptor::encode44(static_cast<unsigned char>(v));
        EXPECT_EQ(a & 0xAA, 0xAA) << v;
        EXPECT_EQ(b & 0xAA, 0xAA) << v;
        EXPECT_EQ(NibbleAdaptor::decode44(a, b), v);
    }
    auto [a, b] = NibbleAdaptor::encode44(254);
    EXPECT_EQ(a, 0xFF);
    EXPECT_EQ(b, 0xFE);
    EXPECT_EQ(NibbleAdaptor::decode44(0xAA, 0xAB), 1);
}

TEST(NibbleCodec, SixAndTwoTable) {
    std::vector<bool> inTable(256, false);
    for (unsigned v = 0; v < 64; ++v) {
        EXPECT_EQ(NibbleAdaptor::encode62(static_cast<unsigned char>(v)), kDiskBytes[v]) << v;
        EXPECT_EQ(NibbleAdaptor::decode62(kDiskBytes[v]), v);
        inTable[kDiskBytes[v]] = true;
    }
    for (unsigned b = 0; b < 256; ++b) {
        if (inTable[b])
            continue;
        EXPECT_EQ(thrownMessage([&] { NibbleAdaptor::decode62(static_cast<unsigned char>(b)); }),
                  "decode62: Invalid 6-2 encoding.")
            << b;
    }
    for (unsigned v : {64u, 65u, 0x96u, 0xFFu})
        EXPECT_EQ(thrownMessage([&] { NibbleAdaptor::encode62(static_cast<unsigned char>(v)); }),
                  "NibbleAdaptor::encode62: Invalid 6-2 value.");
}

TEST(CircleBufferTest, IndexesWrap) {
    unsigned char bytes[5] = {10, 11, 12, 13, 14};
    CircleBuffer ring(bytes, 5);
    EXPECT_EQ(ring[0], 10);
    EXPECT_EQ(ring[4], 14);
    EXPECT_EQ(ring[5], 10);
    EXPECT_EQ(ring[13], 13);
    EXPECT_EQ(ring[0xFFFFFFFF], bytes[0xFFFFFFFFu % 5]);
    ring[7] = 99;
    EXPECT_EQ(bytes[2], 99);
    CircleBuffer empty(nullptr, 0);
    EXPECT_THROW(empty[0], Pellix::Exception);
}

TEST(NibbleCodec, FindByteDoesNotWrap) {
    const unsigned char bytes[] = {1, 0xD5, 2, 0xD5, 3};
    EXPECT_EQ(FindByte(bytes, 0xD5, 5, 0), 1);
    EXPECT_EQ(FindByte(bytes, 0xD5, 5, 1), 1);
    EXPECT_EQ(FindByte(bytes, 0xD5, 5, 2), 3);
    EXPECT_EQ(FindByte(bytes, 0xD5, 5, 4), -1);
    EXPECT_EQ(FindByte(bytes, 0xD5, 3, 2), -1); // the byte at 3 lies beyond the length
    EXPECT_EQ(FindByte(bytes, 0xD5, 5, 9), -1);
    EXPECT_EQ(FindByte(nullptr, 0xD5, 0, 0), -1);
}

// Sector contents with the data nibbles worked out by hand: every nibble not listed is 0x96.
TEST(NibbleAdaptorTest, EncodesKnownNibbles) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> fill;
        std::map<unsigned, unsigned char> nibbles;
    };
    const Case cases[] = {
        {"zeros", [](Bytes&) {}, {}},
        {"low bits of byte 0 go to aux 0 reversed",
         [](Bytes& d) { d[0] = 1; },
         {{0, 0x9A}, {1, 0x9A}}},
        {"bit 1 of byte 0", [](Bytes& d) { d[0] = 2; }, {{0, 0x97}, {1, 0x97}}},
        {"high bits of byte 0", [](Bytes& d) { d[0] = 4; }, {{86, 0x97}, {87, 0x97}}},
        {"byte 100 in the second pair of aux 14",
         [](Bytes& d) { d[100] = 3; },
         {{14, 0xAE}, {15, 0xAE}}},
        {"byte 255 in the third pair of aux 83",
         [](Bytes& d) { d[255] = 2; },
         {{83, 0xB4}, {84, 0xB4}}},
        {"last byte and the checksum", [](Bytes& d) { d[255] = 0xFC; }, {{341, 0xFF}, {342, 0xFF}}},
        {"all ones",
         [](Bytes& d) { std::fill(d.begin(), d.end(), 0xFF); },
         {{0, 0xFF}, {84, 0xED}, {86, 0xED}, {342, 0xFF}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data(256, 0);
        c.fill(data);
        Bytes expected(343, 0x96);
        for (auto [at, value] : c.nibbles)
            expected[at] = value;
        EXPECT_EQ(Nibblize(data.data()), expected); // the test's own encoder agrees

        TrackWriter w;
        w.gap(30);
        size_t mark = w.sector(0, 0, Pattern(0, 0));
        Bytes buffer = w.bytes();
        std::unique_ptr<NibbleAdaptor> adaptor;
        Scan(adaptor, buffer);
        adaptor->writeTrackSector(TrackSector(0, 0), data.data());
        EXPECT_EQ(Bytes(buffer.begin() + mark + 3, buffer.begin() + mark + 346), expected);

        Bytes back(256, 0x55);
        testing::internal::CaptureStderr();
        adaptor->readTrackSector(TrackSector(0, 0), back.data());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(back, data);
    }
}

TEST(NibbleAdaptorTest, DecodesAWholeDisk) {
    Bytes buffer = Disk();
    std::unique_ptr<NibbleAdaptor> adaptor;
    EXPECT_EQ(Scan(adaptor, buffer), "");

    Bytes sector(256);
    for (unsigned t = 0; t < 35; ++t)
        for (unsigned s = 0; s < 16; ++s) {
            adaptor->readTrackSector(TrackSector(t, s), sector.data());
            ASSERT_EQ(sector, Pattern(t, s)) << t << "/" << s;
        }

    // The halves of a block lie in physical sectors 4b and 4b + 2 of its track, less 15 past 15.
    const struct {
        unsigned block, track, first, second;
    } blocks[] = {{0, 0, 0, 2},   {1, 0, 4, 6}, {3, 0, 12, 14},  {4, 0, 1, 3},
                  {7, 0, 13, 15}, {8, 1, 0, 2}, {141, 17, 5, 7}, {279, 34, 13, 15}};
    for (auto b : blocks) {
        Bytes block(512);
        adaptor->readBlock(b.block, block.data());
        EXPECT_EQ(Bytes(block.begin(), block.begin() + 256), Pattern(b.track, b.first)) << b.block;
        EXPECT_EQ(Bytes(block.begin() + 256, block.end()), Pattern(b.track, b.second)) << b.block;
    }
    std::vector<bool> seen(560, false);
    for (unsigned b = 0; b < 280; ++b)
        for (unsigned half = 0; half < 2; ++half) {
            unsigned s = NibbleAdaptor::BlockSector(b, half);
            ASSERT_LT(s, 16u);
            seen[(b / 8) * 16 + s] = true;
        }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 560); // every sector in one block

    Bytes block(512);
    EXPECT_EQ(thrownMessage([&] { adaptor->readBlock(280, block.data()); }),
              "NibbleAdaptor::readTrackSector: Invalid track/sector.");
}

TEST(NibbleAdaptorTest, ReportsMissingSectorsInIndexOrder) {
    Bytes buffer = Disk(1);
    std::unique_ptr<NibbleAdaptor> adaptor;
    EXPECT_EQ(Scan(adaptor, buffer), MissingLines(1, 34));
    Bytes sector(256);
    adaptor->readTrackSector(TrackSector(0, 15), sector.data());
    EXPECT_EQ(sector, Pattern(0, 15));
    EXPECT_EQ(thrownMessage([&] { adaptor->readTrackSector(TrackSector(1, 0), sector.data()); }),
              "NibbleAdaptor::readTrackSector: Missing track/sector.");
}

// One sector of track 0 is moved, by turning the ring, so that some part of it lies across the
// end of the buffer.
TEST(NibbleAdaptorTest, FieldsThatWrapPastTheEnd) {
    struct Case {
        const char* name;
        bool anchorOnAddress; // place the address field's 0xD5, else the data field's
        size_t fromEnd;       // at this many bytes before the end
    };
    const Case cases[] = {
        {"data prologue's 0xD5 is the last byte", false, 1},
        {"data prologue starts in the last two bytes", false, 2},
        {"data nibbles start at the buffer's start", false, 3},
        {"data nibbles cross the end", false, 100},
        {"checksum nibble is the first byte", false, 345},
        {"address field crosses the end", true, 5},
        {"address field ends at the last byte", true, 14},
        {"data field lies wholly at the start", true, 20},
    };
    const unsigned kSector = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackWriter w;
        w.track(0);
        Bytes buffer = w.bytes();
        const size_t n = buffer.size();
        size_t dataMark = w.dataMarks[kSector];
        size_t anchor = c.anchorOnAddress ? dataMark - 20 : dataMark; // address + 6-byte gap
        size_t target = n - c.fromEnd;
        // Turn the ring so that the anchor lands on target.
        size_t shift = (anchor + n - target) % n;
        std::rotate(buffer.begin(), buffer.begin() + shift, buffer.end());
        size_t mark = (dataMark + n - shift) % n;
        ASSERT_EQ(buffer[mark], 0xD5);

        std::unique_ptr<NibbleAdaptor> adaptor;
        EXPECT_EQ(Scan(adaptor, buffer), MissingLines(1, 34));
        Bytes sector(256);
        for (unsigned s = 0; s < 16; ++s) {
            adaptor->readTrackSector(TrackSector(0, s), sector.data());
            EXPECT_EQ(sector, Pattern(0, s)) << s;
        }

        const Bytes before = buffer;
        const Bytes fresh = Pattern(7, 7);
        adaptor->writeTrackSector(TrackSector(0, kSector), fresh.data());
        Bytes expected = before;
        Bytes nibbles = Nibblize(fresh.data());
        std::vector<size_t> positions = NibblePositions(mark, n);
        for (size_t k = 0; k < positions.size(); ++k)
            expected[positions[k]] = nibbles[k];
        EXPECT_EQ(buffer, expected); // nothing outside the 343 nibbles changed
        testing::internal::CaptureStderr();
        adaptor->readTrackSector(TrackSector(0, kSector), sector.data());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(sector, fresh);
    }
}

TEST(NibbleAdaptorTest, BadAddressFieldsStopTheScan) {
    struct Case {
        const char* name;
        unsigned track, sector;
        int checksumError;
        const char* message;
    };
    const Case cases[] = {
        {"checksum off by one", 3, 7, 1, "NibbleAdaptor::NibbleAdaptor: Invalid address checksum."},
        {"checksum of another sector", 3, 7, 2,
         "NibbleAdaptor::NibbleAdaptor: Invalid address checksum."},
        {"track 35", 35, 0, 0, "NibbleAdaptor::NibbleAdaptor: Invalid track/sector."},
        {"sector 16", 0, 16, 0, "NibbleAdaptor::NibbleAdaptor: Invalid track/sector."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackWriter w;
        for (unsigned t = 0; t < 35; ++t)
            w.track(t);
        w.address(254, c.track, c.sector, c.checksumError);
        w.gap(6);
        w.data(Pattern(0, 0));
        Bytes buffer = w.bytes();
        std::unique_ptr<NibbleAdaptor> adaptor;
        EXPECT_EQ(thrownMessage([&] { Scan(adaptor, buffer); }), c.message);
    }
}

TEST(NibbleAdaptorTest, Duplicates) {
    // A second data field with no address field before it is not attached.
    {
        TrackWriter w;
        w.gap(10);
        w.data(Pattern(9, 9)); // nothing pending yet: skipped
        w.sector(0, 3, Pattern(0, 3));
        w.data(Pattern(0, 3, 1));
        Bytes buffer = w.bytes();
        std::unique_ptr<NibbleAdaptor> adaptor;
        std::string err = Scan(adaptor, buffer);
        EXPECT_EQ(err.find("duplicated"), std::string::npos);
        Bytes sector(256);
        adaptor->readTrackSector(TrackSector(0, 3), sector.data());
        EXPECT_EQ(sector, Pattern(0, 3));
    }
    // A second address and data pair replaces the first, and says so.
    {
        TrackWriter w;
        w.sector(0, 3, Pattern(0, 3));
        w.sector(0, 4, Pattern(0, 4));
        w.sector(0, 3, Pattern(0, 3, 1));
        Bytes buffer = w.bytes();
        std::unique_ptr<NibbleAdaptor> adaptor;
        std::string err = Scan(adaptor, buffer);
        EXPECT_EQ(err.rfind("track 0 sector 3 duplicated.\nError: track 0 sector 0 missing.\n", 0),
                  0u)
            << err;
        Bytes sector(256);
        adaptor->readTrackSector(TrackSector(0, 3), sector.data());
        EXPECT_EQ(sector, Pattern(0, 3, 1));
        adaptor->readTrackSector(TrackSector(0, 4), sector.data());
        EXPECT_EQ(sector, Pattern(0, 4));
    }
}

TEST(NibbleAdaptorTest, DamagedDataFields) {
    TrackWriter w;
    w.track(0);
    Bytes buffer = w.bytes();
    size_t checksumAt = w.dataMarks[2] + 3 + 342;
    buffer[checksumAt] = buffer[checksumAt] == 0x96 ? 0x97 : 0x96;
    size_t badNibbleAt = w.dataMarks[6] + 3 + 100;
    buffer[badNibbleAt] = 0x95;
    std::unique_ptr<NibbleAdaptor> adaptor;
    Scan(adaptor, buffer);

    // A bad checksum is only reported: the bytes are delivered all the same.
    Bytes sector(256);
    testing::internal::CaptureStderr();
    adaptor->readTrackSector(TrackSector(0, 2), sector.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid checksum on track 0, sector 2\n");
    EXPECT_EQ(sector, Pattern(0, 2));

    // A byte that is no disk byte aborts the read and leaves the caller's buffer alone.
    Bytes untouched(512, 0x5A);
    Bytes out = untouched;
    EXPECT_EQ(thrownMessage([&] { adaptor->readTrackSector(TrackSector(0, 6), out.data()); }),
              "decode62: Invalid 6-2 encoding.");
    EXPECT_EQ(thrownMessage([&] { adaptor->readBlock(1, out.data()); }), // sectors 4 and 6
              "decode62: Invalid 6-2 encoding.");
    EXPECT_EQ(out, untouched);
}

TEST(NibbleAdaptorTest, MissingAndOutOfRangeSectorsWriteNothing) {
    TrackWriter w;
    w.gap(40);
    for (unsigned s = 0; s < 16; ++s) {
        if (s == 9) { // formatted but never written: an address field and no data field
            w.address(254, 0, 9);
            w.gap(40);
            continue;
        }
        w.sector(0, s, Pattern(0, s));
    }
    Bytes buffer = w.bytes();
    const Bytes original = buffer;
    std::unique_ptr<NibbleAdaptor> adaptor;
    EXPECT_EQ(Scan(adaptor, buffer), "Error: track 0 sector 9 missing.\n" + MissingLines(1, 34));

    const Bytes data = Pattern(1, 1);
    Bytes out(512, 0);
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {"read missing", [&] { adaptor->readTrackSector(TrackSector(0, 9), out.data()); },
         "NibbleAdaptor::readTrackSector: Missing track/sector."},
        {"write missing", [&] { adaptor->writeTrackSector(TrackSector(0, 9), data.data()); },
         "NibbleAdaptor::writeTrackSector: Missing track/sector."},
        {"read track 35", [&] { adaptor->readTrackSector(TrackSector(35, 0), out.data()); },
         "NibbleAdaptor::readTrackSector: Invalid track/sector."},
        {"read sector 16", [&] { adaptor->readTrackSector(TrackSector(0, 16), out.data()); },
         "NibbleAdaptor::readTrackSector: Invalid track/sector."},
        {"write track 35", [&] { adaptor->writeTrackSector(TrackSector(35, 0), data.data()); },
         "NibbleAdaptor::writeTrackSector: Invalid track/sector."},
        {"write sector 16", [&] { adaptor->writeTrackSector(TrackSector(0, 16), data.data()); },
         "NibbleAdaptor::writeTrackSector: Invalid track/sector."},
        // Block 6 is sectors 9 and 11: sector 11 exists but must not be written either.
        {"write block with a missing half", [&] { adaptor->writeBlock(6, out.data()); },
         "NibbleAdaptor::writeTrackSector: Missing track/sector."},
        {"write block 280", [&] { adaptor->writeBlock(280, out.data()); },
         "NibbleAdaptor::writeTrackSector: Invalid track/sector."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrownMessage(c.call), c.message) << c.name;
        EXPECT_EQ(buffer, original) << c.name;
    }

    // Blocks whose sectors are all there still go both ways.
    Bytes block(512);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<unsigned char>(i * 7);
    adaptor->writeBlock(5, block.data()); // sectors 5 and 7
    Bytes back(512);
    adaptor->readBlock(5, back.data());
    EXPECT_EQ(back, block);
}

TEST(NibbleAdaptorTest, ZeroSectorIsAllLowestDiskByte) {
    Bytes buffer = Disk(1);
    std::unique_ptr<NibbleAdaptor> adaptor;
    Scan(adaptor, buffer);
    TrackWriter layout;
    layout.track(0);
    const Bytes zeros(256, 0);
    adaptor->writeTrackSector(TrackSector(0, 12), zeros.data());
    size_t mark = layout.dataMarks[12];
    EXPECT_EQ(Bytes(buffer.begin() + mark + 3, buffer.begin() + mark + 346), Bytes(343, 0x96));
    EXPECT_EQ(Bytes(buffer.begin() + mark, buffer.begin() + mark + 3), (Bytes{0xD5, 0xAA, 0xAD}));
    EXPECT_EQ(Bytes(buffer.begin() + mark + 346, buffer.begin() + mark + 349),
              (Bytes{0xDE, 0xAA, 0xEB}));
    Bytes sector(256, 1);
    testing::internal::CaptureStderr();
    adaptor->readTrackSector(TrackSector(0, 12), sector.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(sector, zeros);
}

// Whatever the bytes, the scan and the sector transfers stay inside the buffer (the sanitizer
// build catches a stray access); failures come only as exceptions.
TEST(NibbleAdaptorTest, ScanStaysInsideTheBuffer) {
    auto exercise = [](Bytes buffer) {
        // Exactly sized on the heap, so a read one past the end is caught.
        std::unique_ptr<unsigned char[]> heap;
        if (!buffer.empty()) {
            heap = std::make_unique<unsigned char[]>(buffer.size());
            std::copy(buffer.begin(), buffer.end(), heap.get());
        }
        testing::internal::CaptureStderr();
        try {
            NibbleAdaptor adaptor(heap.get(), buffer.size());
            unsigned char sector[256] = {};
            for (unsigned t = 0; t < 35; ++t)
                for (unsigned s = 0; s < 16; ++s) {
                    try {
                        adaptor.readTrackSector(TrackSector(t, s), sector);
                        adaptor.writeTrackSector(TrackSector(t, s), sector);
                    } catch (const Pellix::Exception&) {
                    }
                }
        } catch (const Pellix::Exception&) {
        }
        testing::internal::GetCapturedStderr();
    };

    exercise({});
    TrackWriter field;
    field.address(254, 0, 0);
    field.put({0xD5, 0xAA, 0xAD, 0x96, 0x96});
    const Bytes head = field.bytes();
    for (size_t n = 1; n <= head.size(); ++n) {
        exercise(Bytes(head.begin(), head.begin() + n)); // a field cut short
        exercise(Bytes(head.end() - n, head.end()));     // the tail of one
        exercise(Bytes(n, 0xD5));
    }
    // A sector whose data field is shorter than 343 nibbles reads round the ring several times.
    {
        TrackWriter w;
        w.address(254, 0, 0);
        w.put({0xD5, 0xAA, 0xAD});
        w.bytes().insert(w.bytes().end(), 40, 0x96);
        Bytes buffer = w.bytes();
        testing::internal::CaptureStderr();
        NibbleAdaptor adaptor(buffer.data(), buffer.size());
        testing::internal::GetCapturedStderr();
        Bytes sector(256);
        EXPECT_EQ(thrownMessage([&] { adaptor.readTrackSector(TrackSector(0, 0), sector.data()); }),
                  "decode62: Invalid 6-2 encoding.");
        // Its 343 nibbles would run over its own prologue and address field.
        const Bytes before = buffer;
        EXPECT_EQ(
            thrownMessage([&] { adaptor.writeTrackSector(TrackSector(0, 0), sector.data()); }),
            "NibbleAdaptor::writeTrackSector: Data field overlaps another field.");
        EXPECT_EQ(buffer, before);
    }
    // Streams made mostly of marker bytes.
    const unsigned char alphabet[] = {0xD5, 0xAA, 0x96, 0xAD, 0xDE, 0xEB, 0xFF, 0x97, 0xAB};
    uint32_t x = 12345;
    for (unsigned round = 0; round < 300; ++round) {
        x = x * 1664525u + 1013904223u;
        Bytes buffer((x >> 8) % 1200);
        for (auto& b : buffer) {
            x = x * 1664525u + 1013904223u;
            b = alphabet[(x >> 16) % sizeof alphabet];
        }
        exercise(buffer);
    }
}

// A data field cut short by the next sector's address field: writing it in full would destroy
// that address field, so the write is refused.
TEST(NibbleAdaptorTest, TruncatedDataFieldIsNotWrittenOver) {
    TrackWriter w;
    w.gap(40);
    w.address(254, 0, 10);
    w.gap(6);
    w.put({0xD5, 0xAA, 0xAD});
    Bytes nibbles = Nibblize(Pattern(0, 10).data());
    w.bytes().insert(w.bytes().end(), nibbles.begin(), nibbles.begin() + 200);
    w.sector(0, 11, Pattern(0, 11));
    Bytes buffer = w.bytes();
    const Bytes original = buffer;
    std::unique_ptr<NibbleAdaptor> adaptor;
    Scan(adaptor, buffer);

    Bytes sector(512);
    EXPECT_EQ(thrownMessage([&] { adaptor->readTrackSector(TrackSector(0, 10), sector.data()); }),
              "decode62: Invalid 6-2 encoding.");
    const Bytes data = Pattern(3, 3);
    EXPECT_EQ(thrownMessage([&] { adaptor->writeTrackSector(TrackSector(0, 10), data.data()); }),
              "NibbleAdaptor::writeTrackSector: Data field overlaps another field.");
    EXPECT_EQ(buffer, original);
    adaptor->readTrackSector(TrackSector(0, 11), sector.data());
    EXPECT_EQ(Bytes(sector.begin(), sector.begin() + 256), Pattern(0, 11));
}
