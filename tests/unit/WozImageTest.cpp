// WOZ captures and nibble files made by the test builder from a ProDOS volume: decoded to that
// volume every way they can be opened, their damage confined to the blocks it touches, and the
// images no 16-sector reader can serve refused with their reasons.
#include "Device/WozImage.h"
#include "Device/BlockDevice.h"
#include "Device/DOAdaptor.h"
#include "Device/NibbleAdaptor.h"
#include "Device/NibbleDisk.h"
#include "Device/NibbleImage.h"
#include "Endian/Endian.h"
#include "Pellix/Exception.h"
#include "support/TestData.h"
#include "support/Thrown.h"
#include "tools/lib/ProDOSBuilder.h"
#include "tools/lib/WozBuilder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

using Device::BlockDevice;
using Device::NibbleDisk;
using Device::TrackSector;
using Bytes = std::vector<uint8_t>;
using State = NibbleDisk::SectorState;
using testsupport::errnoOf;
using testsupport::thrownMessage;

namespace {

// A 280-block ProDOS volume most of whose blocks differ from each other, so that a block
// served from the wrong place shows.
const Bytes& Volume() {
    static const Bytes volume = [] {
        Tools::ProDOSBuilder b("Nibbles", 280);
        Bytes big(125000);
        uint32_t x = 2463534242u;
        for (auto& c : big) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<uint8_t>(x);
        }
        b.addFile("Big", big);
        b.addFile("Docs/ReadMe", std::string("Nibbles round the track.\r")).fileType = 0x04;
        return b.build();
    }();
    return volume;
}

Tools::WozBuilder Builder() {
    Tools::WozBuilder w(Volume());
    w.volumeNumber = 77;
    return w;
}

// A 2IMG of format 2 around nibble tracks.
Bytes TwoIMG(const Bytes& nibbles, uint32_t dataLength) {
    Bytes out(64, 0);
    std::memcpy(&out[0], "2IMGTEST", 8);
    LittleEndian::Write16(&out[8], 64);
    LittleEndian::Write16(&out[10], 1);
    LittleEndian::Write32(&out[12], 2);
    LittleEndian::Write32(&out[24], 64);
    LittleEndian::Write32(&out[28], dataLength);
    out.insert(out.end(), nibbles.begin(), nibbles.end());
    return out;
}

Bytes Block(const Bytes& volume, unsigned block) {
    return Bytes(volume.begin() + size_t{block} * 512, volume.begin() + size_t{block + 1} * 512);
}

std::shared_ptr<BlockDevice> OpenFile(const std::string& path, unsigned type,
                                      File::FileFlags flags = File::ReadOnly) {
    return BlockDevice::Open(path.c_str(), flags, type);
}

std::string Listing(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), std::fclose);
    // Opened as --list opens it: the type its name gives.
    const std::shared_ptr<BlockDevice> device =
        OpenFile(path, BlockDevice::ImageType(path.c_str(), 0));
    const auto* disk = dynamic_cast<const NibbleDisk*>(device.get());
    if (!disk)
        throw Pellix::POSIXException(path + ": not a nibble or WOZ image.", EINVAL);
    const unsigned n = disk->list(out.get());
    std::rewind(out.get());
    std::string text;
    for (int c; (c = std::fgetc(out.get())) != EOF;)
        text.push_back(static_cast<char>(c));
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), n);
    return text;
}

// The rings of the builder's disk, one revolution of nibbles per track.
std::vector<Bytes> Rings(const Tools::WozBuilder& w) {
    std::vector<Bytes> rings;
    for (unsigned t = 0; t < 35; ++t)
        rings.push_back(w.nibbles(t));
    return rings;
}

// Where the address field of a physical sector starts on its track's ring.
size_t AddressField(const Bytes& ring, unsigned sector) {
    for (size_t i = 0; i + 8 < ring.size(); ++i)
        if (ring[i] == 0xD5 && ring[i + 1] == 0xAA && ring[i + 2] == 0x96 &&
            Device::NibbleAdaptor::decode44(ring[i + 7], ring[i + 8]) == sector)
            return i;
    ADD_FAILURE() << "no address field for sector " << sector;
    return 0;
}

} // namespace

// Every way of writing the disk and every way of opening the file gives back the volume, as
// blocks and as DOS 3.3 sectors.
TEST(WozImage, BuiltDisksDecodeToTheirVolume) {
    testsupport::TempDir dir;
    Tools::WozBuilder w = Builder();
    Tools::WozBuilder flux = Builder();
    flux.fluxTracks = {0, 1, 17, 34};
    Bytes noCRC = w.woz(2);
    std::fill(noCRC.begin() + 8, noCRC.begin() + 12, 0); // "no CRC computed"
    const Bytes nib = w.nib();
    const struct {
        const char* name;
        Bytes bytes;
        unsigned wozVersion; // 0: a nibble file
    } cases[] = {
        {"v1.woz", w.woz(1), 1},
        {"v2.woz", w.woz(2), 2},
        {"flux.woz", flux.woz(2), 2},
        {"nocrc.woz", noCRC, 2},
        {"disk.nib", nib, 0},
        {"disk.nb2", w.nib(6384), 0},
        {"nibbles.2mg", TwoIMG(nib, static_cast<uint32_t>(nib.size())), 0},
    };
    const Bytes dosOrder = Tools::ProDOSBuilder::DOSOrder(Volume());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        testsupport::writeFile(path, c.bytes.data(), c.bytes.size());
        const unsigned byName = BlockDevice::ImageType(path.c_str(), 0);
        ASSERT_NE(byName, 0u);
        for (unsigned type : {byName, 0u}) {
            SCOPED_TRACE(type == 0 ? "probing" : "by name");
            auto device = OpenFile(path, type);
            auto* disk = dynamic_cast<NibbleDisk*>(device.get());
            ASSERT_NE(disk, nullptr);
            if (c.wozVersion) {
                ASSERT_NE(dynamic_cast<Device::WozImage*>(disk), nullptr);
                EXPECT_EQ(dynamic_cast<Device::WozImage*>(disk)->version(), c.wozVersion);
            }
            EXPECT_TRUE(disk->problems().empty()) << NibbleDisk::Describe(disk->problems()[0]);
            EXPECT_EQ(disk->sectorsFound(), 560u);
            EXPECT_EQ(disk->volumeNumber(), 77u);
            ASSERT_EQ(device->blocks(), 280u);
            Bytes block(512);
            for (unsigned b = 0; b < 280; ++b) {
                device->read(b, block.data());
                ASSERT_EQ(block, Block(Volume(), b)) << "block " << b;
            }
            Bytes sector(256);
            for (unsigned t = 0; t < 35; ++t)
                for (unsigned s = 0; s < 16; ++s) {
                    disk->readSector(TrackSector(t, s), sector.data());
                    const size_t at = (size_t{t} * 16 + s) * 256;
                    ASSERT_TRUE(std::equal(sector.begin(), sector.end(), dosOrder.begin() + at))
                        << "track " << t << " DOS sector " << s;
                }
        }
        EXPECT_EQ(Listing(path), "");
    }
}

// Nothing is written, whatever the open asked for, and the file stays as it was.
TEST(WozImage, ServedReadOnly) {
    testsupport::TempDir dir;
    Tools::WozBuilder w = Builder();
    for (const auto& [name, bytes] : {std::pair{"a.woz", w.woz(2)}, std::pair{"a.nib", w.nib()},
                                      std::pair{"a.2mg", TwoIMG(w.nib(), 35 * 6656)}}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        testsupport::writeFile(path, bytes.data(), bytes.size());
        auto device = OpenFile(path, 0, File::ReadWrite);
        EXPECT_TRUE(device->readOnly());
        const Bytes zero(512, 0);
        EXPECT_EQ(errnoOf([&] { device->write(3, zero.data()); }), EROFS);
        EXPECT_EQ(errnoOf([&] { device->zeroBlock(3); }), EROFS);
        EXPECT_EQ(thrownMessage([&] { device->write(3, zero.data()); }),
                  "NibbleDisk::write: Nibble and WOZ images are read-only.");
        EXPECT_NO_THROW(device->sync());
        device.reset();
        EXPECT_EQ(testsupport::readFile(path), std::string(bytes.begin(), bytes.end()));
    }
    // Neither can be made empty, to be written later.
    for (const char* name : {"new.woz", "new.nib"}) {
        const std::string path = dir.file(name);
        EXPECT_EQ(BlockDevice::Create(path.c_str(), "V", 280, BlockDevice::ImageType(name, 0)),
                  nullptr);
        EXPECT_NE(::access(path.c_str(), F_OK), 0) << name;
    }
}

// A track missing from TMAP and a sector whose checksum fails: the blocks and sectors that
// hold them answer EIO, leaving the caller's buffer alone, and everything else is served.
TEST(WozImage, DamageFailsOnlyTheBlocksItTouches) {
    testsupport::TempDir dir;
    Tools::WozBuilder w = Builder();
    w.absentTracks = {5};
    w.badChecksums = {{20, 3}};
    std::set<unsigned> failing = {164}; // physical 3 is the second half of block 4 of track 20
    for (unsigned b = 40; b < 48; ++b)
        failing.insert(b);
    for (const auto& [name, bytes] : {std::pair{"v1.woz", w.woz(1)}, std::pair{"v2.woz", w.woz(2)},
                                      std::pair{"d.nib", w.nib()}}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        testsupport::writeFile(path, bytes.data(), bytes.size());
        auto device = OpenFile(path, 0);
        auto* disk = dynamic_cast<NibbleDisk*>(device.get());
        ASSERT_NE(disk, nullptr);
        const auto problems = disk->problems();
        ASSERT_EQ(problems.size(), 17u);
        for (unsigned s = 0; s < 16; ++s) {
            EXPECT_EQ(problems[s].track, 5u);
            EXPECT_EQ(problems[s].sector, s);
            EXPECT_EQ(problems[s].state, State::Missing);
        }
        EXPECT_EQ(problems[16].track, 20u);
        EXPECT_EQ(problems[16].sector, 3u);
        EXPECT_EQ(problems[16].state, State::BadChecksum);
        EXPECT_EQ(disk->sectorsFound(), 543u);

        for (unsigned b = 0; b < 280; ++b) {
            Bytes block(512, 0x5A);
            if (failing.count(b)) {
                EXPECT_EQ(errnoOf([&] { device->read(b, block.data()); }), EIO) << b;
                EXPECT_EQ(block, Bytes(512, 0x5A)) << b;
                continue;
            }
            device->read(b, block.data());
            ASSERT_EQ(block, Block(Volume(), b)) << "block " << b;
        }
        EXPECT_EQ(thrownMessage([&] {
                      Bytes b(512);
                      device->read(164, b.data());
                  }),
                  "NibbleDisk::read: track 20 sector 3 (DOS 3.3 sector 6, block 164): bad data "
                  "checksum.");
        Bytes sector(256);
        EXPECT_EQ(errnoOf([&] { disk->readSector(TrackSector(20, 6), sector.data()); }), EIO);
        EXPECT_EQ(errnoOf([&] { disk->readSector(TrackSector(5, 0), sector.data()); }), EIO);
        EXPECT_EQ(errnoOf([&] { disk->readSector(TrackSector(35, 0), sector.data()); }), EINVAL);
        EXPECT_EQ(errnoOf([&] { disk->readPhysicalSector(TrackSector(0, 16), sector.data()); }),
                  EINVAL);
        disk->readSector(TrackSector(20, 5), sector.data());

        const std::string listing = Listing(path);
        EXPECT_EQ(listing.rfind("track 5 sector 0 (DOS 3.3 sector 0, block 40): missing\n", 0), 0u)
            << listing;
        EXPECT_NE(listing.find("track 5 sector 15 (DOS 3.3 sector 15, block 47): missing\n"),
                  std::string::npos);
        EXPECT_NE(listing.find("\ntrack 20 sector 3 (DOS 3.3 sector 6, block 164): bad data "
                               "checksum\n"),
                  std::string::npos);
    }
}

// What each kind of damage to one field makes of its sector; none of it stops the decoding.
TEST(NibbleDisk, DamagedFieldsAreRecordedNotThrown) {
    const Tools::WozBuilder w = Builder();
    const unsigned kTrack = 2, kSector = 9;
    using Edit = std::function<void(Bytes&, size_t)>; // the ring, its address field's 0xD5
    auto put44 = [](Bytes& r, size_t at, unsigned v) {
        auto [a, b] = Device::NibbleAdaptor::encode44(static_cast<unsigned char>(v));
        r[at] = a;
        r[at + 1] = b;
    };
    const size_t data = 14 + 6 + 3; // the address field, the gap, the data prologue
    const struct {
        const char* name;
        Edit edit;
        State state;
    } cases[] = {
        {"address checksum wrong", [](Bytes& r, size_t a) { r[a + 10] ^= 0x01; }, State::Missing},
        {"address prologue broken", [](Bytes& r, size_t a) { r[a + 1] = 0xAB; }, State::Missing},
        {"address epilogue gone", [](Bytes& r, size_t a) { r[a + 11] = 0xFF; }, State::Missing},
        {"address of another track",
         [&](Bytes& r, size_t a) {
             put44(r, a + 5, kTrack + 1);
             put44(r, a + 9, 77 ^ (kTrack + 1) ^ kSector);
         },
         State::Missing},
        {"epilogue's last byte stomped on", [](Bytes& r, size_t a) { r[a + 13] = 0x00; },
         State::Good},
        {"data prologue broken", [&](Bytes& r, size_t a) { r[a + data - 1] = 0xAB; },
         State::NoDataField},
        {"no disk byte in the data", [&](Bytes& r, size_t a) { r[a + data + 100] = 0x95; },
         State::InvalidByte},
        {"data nibble changed",
         [&](Bytes& r, size_t a) { r[a + data + 200] = r[a + data + 200] == 0x96 ? 0x97 : 0x96; },
         State::BadChecksum},
        {"damaged, then a good copy further round",
         [&](Bytes& r, size_t a) {
             const Bytes field(r.begin() + a, r.begin() + a + data + 343 + 3);
             r[a + data + 200] = r[a + data + 200] == 0x96 ? 0x97 : 0x96;
             r.insert(r.end(), 8, 0xFF);
             r.insert(r.end(), field.begin(), field.end());
         },
         State::Good},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> rings = Rings(w);
        c.edit(rings[kTrack], AddressField(rings[kTrack], kSector));
        NibbleDisk disk(rings, "test");
        for (unsigned t = 0; t < 35; ++t)
            for (unsigned s = 0; s < 16; ++s) {
                const bool target = t == kTrack && s == kSector;
                ASSERT_EQ(disk.state(TrackSector(t, s)), target ? c.state : State::Good)
                    << t << "/" << s;
            }
        Bytes block(512);
        const unsigned b = NibbleDisk::BlockOf(TrackSector(kTrack, kSector));
        EXPECT_EQ(errnoOf([&] { disk.read(b, block.data()); }), c.state == State::Good ? 0 : EIO);
        if (c.state == State::Good) {
            EXPECT_EQ(block, Block(Volume(), b));
        }
    }
}

// The physical interleave, the DOS 3.3 skew and the ProDOS block halves agree with the sector
// orders the block containers already use.
TEST(NibbleDisk, SectorNumberings) {
    std::set<unsigned> physical;
    for (unsigned s = 0; s < 16; ++s) {
        physical.insert(NibbleDisk::PhysicalSector(s));
        EXPECT_EQ(NibbleDisk::DOSSector(NibbleDisk::PhysicalSector(s)), s);
    }
    EXPECT_EQ(physical.size(), 16u);
    for (unsigned b = 0; b < 280; ++b)
        for (unsigned half = 0; half < 2; ++half) {
            const unsigned p = Device::NibbleAdaptor::BlockSector(b, half);
            // A .do image holds half `half` of block b in DOS sector Map[...] of its track.
            EXPECT_EQ(NibbleDisk::PhysicalSector(Device::DOAdaptor::Map[(b % 8) * 2 + half]), p)
                << b;
            EXPECT_EQ(NibbleDisk::BlockOf(TrackSector(b / 8, p)), b);
        }
}

// Bits become the nibbles the formatter wrote, wherever the capture started on the track and
// whether it was recorded as bits or as flux timings with some jitter.
TEST(WozImage, BitStreamsReadAsTheControllerReadsThem) {
    const Tools::WozBuilder w = Builder();
    const unsigned kTrack = 7;
    uint32_t count = 0;
    const Bytes bits = w.bits(kTrack, &count);
    const Bytes nibbles = w.nibbles(kTrack);
    EXPECT_EQ(Device::WozImage::Nibbles(bits.data(), count), nibbles);

    auto bit = [&](uint32_t i) { return (bits[i >> 3] >> (7 - (i & 7))) & 1; };
    auto expectTrack = [&](const Bytes& ring) {
        std::vector<Bytes> rings(35);
        rings[kTrack] = ring;
        NibbleDisk disk(rings, "test");
        for (unsigned s = 0; s < 16; ++s)
            ASSERT_EQ(disk.state(TrackSector(kTrack, s)), State::Good) << s;
        Bytes block(512);
        for (unsigned b = kTrack * 8; b < kTrack * 8 + 8; ++b) {
            disk.read(b, block.data());
            EXPECT_EQ(block, Block(Volume(), b));
        }
    };
    for (uint32_t shift : {1u, 3u, 8u, 13u, 1001u, 25000u, count - 5, count - 1}) {
        SCOPED_TRACE(shift);
        Bytes turned((count + 7) / 8, 0);
        for (uint32_t i = 0; i < count; ++i)
            if (bit((i + shift) % count))
                turned[i >> 3] |= static_cast<uint8_t>(0x80 >> (i & 7));
        expectTrack(Device::WozImage::Nibbles(turned.data(), count));
    }

    // Transitions a little early or late still fall in their cells.
    Bytes flux;
    int ticks = 0;
    int jitter = 0;
    for (uint32_t i = 0; i < count; ++i) {
        ticks += 32;
        if (!bit(i))
            continue;
        // -7, 0, +7 ticks: an interval is off by up to 14, within half a cell of 32.
        const int skew = (jitter++ % 3 - 1) * 7;
        int t = ticks + skew;
        for (; t >= 255; t -= 255)
            flux.push_back(255);
        flux.push_back(static_cast<uint8_t>(t));
        ticks = -skew; // the next interval makes up for it
    }
    uint64_t fluxBits = 0;
    const Bytes stream = Device::WozImage::FluxBits(flux.data(), flux.size(), 32, &fluxBits);
    EXPECT_EQ(fluxBits, count - 2); // the two zeros after the last one bit have no transition
    expectTrack(Device::WozImage::Nibbles(stream.data(), fluxBits));

    EXPECT_TRUE(Device::WozImage::Nibbles(bits.data(), 0).empty());
    const Bytes endless(5000, 255);
    uint64_t ignored = 0;
    EXPECT_EQ(thrownMessage([&] {
                  Bytes f = endless;
                  f.push_back(1);
                  Device::WozImage::FluxBits(f.data(), f.size(), 1, &ignored);
              }),
              "WozImage::Open: a FLUX track is longer than any disk track.");
}

TEST(WozImage, RefusedWithTheirReasons) {
    testsupport::TempDir dir;
    const Tools::WozBuilder good = Builder();
    // WOZ 2 with its CRC cleared, so that a change to its structure is seen by the structure
    // checks rather than by the CRC.
    auto unsealed = [&](const std::function<void(Bytes&)>& change) {
        Bytes v = good.woz(2);
        std::fill(v.begin() + 8, v.begin() + 12, 0);
        change(v);
        return v;
    };
    auto with = [](const std::function<void(Tools::WozBuilder&)>& set, unsigned version) {
        Tools::WozBuilder w = Builder();
        set(w);
        return version ? w.woz(version) : w.nib();
    };
    const std::string thirteen =
        ": a 13-sector disk (DOS 3.2, 5-and-3 encoding); only 16-sector disks can be read.";
    const std::string none = ": no 16-sector address field found; not a 16-sector disk.";
    const Bytes nib = good.nib();
    const struct {
        const char* name;
        Bytes bytes;
        std::string message; // a message ending in "..." is matched on what comes before
    } cases[] = {
        {"crc1.woz", with([](auto& w) { w.wrongCRC = true; }, 1),
         "WozImage::Open: CRC32 mismatch (the header says ..."},
        {"crc2.woz", with([](auto& w) { w.wrongCRC = true; }, 2),
         "WozImage::Open: CRC32 mismatch (the header says ..."},
        {"thirteen.woz", with([](auto& w) { w.thirteenSector = true; }, 2),
         "WozImage::Open" + thirteen},
        {"thirteen.nib", with([](auto& w) { w.thirteenSector = true; }, 0),
         "NibbleImage::Open" + thirteen},
        {"small.woz", with([](auto& w) { w.diskType = 2; }, 2),
         "WozImage::Open: a 3.5-inch disk; only 5.25-inch disks can be read."},
        {"odd.woz", with([](auto& w) { w.diskType = 3; }, 1),
         "WozImage::Open: unknown disk type 3."},
        {"blank.woz",
         with(
             [](auto& w) {
                 for (unsigned t = 0; t < 35; ++t)
                     w.absentTracks.insert(t);
             },
             1),
         "WozImage::Open" + none},
        {"blank.nib", Bytes(35 * 6656, 0xFF), "NibbleImage::Open" + none},
        {"short.nib", Bytes(nib.begin(), nib.end() - 1),
         "NibbleImage::Validate: Invalid file format."},
        {"text.woz", Bytes{'W', 'O', 'Z', '2', '\n', 'h', 'i', '\n', 0, 0, 0, 0},
         "WozImage::Validate: Invalid file format."},
        {"cut.woz", unsealed([](Bytes& v) { v.resize(2000); }),
         "WozImage::Open: chunk TRKS runs past the end of the file."},
        {"notmap.woz", unsealed([](Bytes& v) { std::memcpy(&v[80], "TMAX", 4); }),
         "WozImage::Open: no TMAP chunk."},
        {"far.woz", unsealed([](Bytes& v) { LittleEndian::Write16(&v[256], 0xFFFF); }),
         "WozImage::Open: track 0 lies outside the file."},
        {"long.woz",
         unsealed([](Bytes& v) { LittleEndian::Write32(&v[256 + 4], 13 * 512 * 8 + 1); }),
         "WozImage::Open: track 0 has more bits than its blocks hold."},
        {"entry.woz", unsealed([](Bytes& v) { v[80 + 8 + 4 * 3] = 200; }),
         "WozImage::Open: track 3 has no entry in the TRKS chunk."},
        {"bad.2mg", TwoIMG(nib, 35 * 6656 - 1),
         "UniversalDiskImage::Validate: Invalid file format."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        testsupport::writeFile(path, c.bytes.data(), c.bytes.size());
        const std::string got =
            thrownMessage([&] { OpenFile(path, BlockDevice::ImageType(path.c_str(), 0)); });
        if (c.message.size() > 3 && c.message.compare(c.message.size() - 3, 3, "...") == 0)
            EXPECT_EQ(got.rfind(c.message.substr(0, c.message.size() - 3), 0), 0u) << got;
        else
            EXPECT_EQ(got, c.message);
        EXPECT_EQ(thrownMessage([&] { Listing(path); }), got);
    }
    // A file that is no nibble image opens, but has nothing to list.
    const std::string po = dir.file("plain.po");
    testsupport::writeFile(po, Volume().data(), Volume().size());
    EXPECT_EQ(thrownMessage([&] { Listing(po); }), po + ": not a nibble or WOZ image.");
}

// Whatever the bytes, opening and reading stay inside the file (the sanitizer build catches a
// stray access); failures come only as exceptions.
TEST(WozImage, DamagedFilesStayInside) {
    testsupport::TempDir dir;
    Tools::WozBuilder w = Builder();
    w.fluxTracks = {1};
    const Bytes woz1 = w.woz(1), woz2 = w.woz(2);
    uint32_t x = 12345;
    auto next = [&] {
        x = x * 1664525u + 1013904223u;
        return x >> 8;
    };
    const std::string path = dir.file("hostile.woz");
    for (unsigned round = 0; round < 120; ++round) {
        Bytes v = round % 2 ? woz1 : woz2;
        std::fill(v.begin() + 8, v.begin() + 12, 0);
        // The structure lives in the first blocks; change a few bytes there, some further on.
        for (unsigned k = 0, n = 1 + next() % 6; k < n; ++k) {
            const size_t at = next() % 4 ? 12 + next() % 1524 : next() % v.size();
            v[at] = static_cast<uint8_t>(next());
        }
        if (round % 7 == 0)
            v.resize(next() % v.size());
        testsupport::writeFile(path, v.data(), v.size());
        try {
            auto device = OpenFile(path, Device::kImageTypeWOZ);
            Bytes block(512);
            for (unsigned b = 0; b < device->blocks(); ++b)
                try {
                    device->read(b, block.data());
                } catch (const Pellix::POSIXException& e) {
                    ASSERT_EQ(e.error(), EIO);
                }
        } catch (const Pellix::Exception&) {
        }
    }
}
