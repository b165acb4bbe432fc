// Nibble files of 40 tracks: named a nibble image by their length, and served as a DOS-order
// image of 40 tracks is (320 blocks, sectors by track and sector), a DOS 3.3 volume on them
// included. Lengths no nibble file has are still refused.
#include "DOS/Disk.h"
#include "DOS/FileEntry.h"
#include "Device/BlockDevice.h"
#include "Device/FileSignature.h"
#include "Device/NibbleAdaptor.h"
#include "Device/NibbleDisk.h"
#include "Device/NibbleImage.h"
#include "Endian/Endian.h"
#include "File/MappedFile.h"
#include "Pellix/Exception.h"
#include "support/Compression.h"
#include "support/Containers.h"
#include "support/TestData.h"
#include "tools/lib/DOSBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using Device::BlockDevice;
using Device::NibbleAdaptor;
using Device::NibbleDisk;
using Device::TrackSector;
using Bytes = std::vector<uint8_t>;
using testsupport::gzipOf;
using testsupport::TempDir;

namespace {

constexpr unsigned kTracks = 40;

// Sectors of 16 to a track as a formatter lays them out: a gap of sync bytes, the address field,
// a short gap, the data field, physical sectors in order. `dos` is the disk in DOS 3.3 order.
Bytes NibbleTracks(const Bytes& dos, unsigned tracks, unsigned trackLength, unsigned volume) {
    Bytes out;
    for (unsigned t = 0; t < tracks; ++t) {
        Bytes track;
        for (unsigned p = 0; p < 16; ++p) {
            track.insert(track.end(), 16, 0xFF);
            track.insert(track.end(), {0xD5, 0xAA, 0x96});
            for (unsigned v : {volume, t, p, volume ^ t ^ p}) {
                auto pair = NibbleAdaptor::encode44(static_cast<unsigned char>(v));
                track.insert(track.end(), {pair.first, pair.second});
            }
            track.insert(track.end(), {0xDE, 0xAA, 0xEB});
            track.insert(track.end(), 6, 0xFF);
            track.insert(track.end(), {0xD5, 0xAA, 0xAD});
            unsigned char nibbles[NibbleAdaptor::kDataNibbles];
            NibbleAdaptor::EncodeData(&dos[size_t{t} * 4096 + NibbleDisk::DOSSector(p) * 256],
                                      nibbles);
            track.insert(track.end(), nibbles, nibbles + sizeof nibbles);
            track.insert(track.end(), {0xDE, 0xAA, 0xEB});
        }
        EXPECT_LE(track.size(), trackLength);
        track.resize(trackLength, 0xFF);
        out.insert(out.end(), track.begin(), track.end());
    }
    return out;
}

Bytes TwoIMG(const Bytes& nibbles) {
    Bytes out(64 + nibbles.size(), 0);
    std::memcpy(&out[0], "2IMGTEST", 8);
    LittleEndian::Write16(&out[8], 64);
    LittleEndian::Write16(&out[10], 1);
    LittleEndian::Write32(&out[12], 2);
    LittleEndian::Write32(&out[24], 64);
    LittleEndian::Write32(&out[28], static_cast<uint32_t>(nibbles.size()));
    std::copy(nibbles.begin(), nibbles.end(), out.begin() + 64);
    return out;
}

std::string Raw(size_t length) {
    std::string s(length, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// A 40-track DOS 3.3 volume whose one file runs from track 18 to the last track.
struct FortyTracks {
    std::string raw = Raw(345 * 256);
    Bytes dos;
    FortyTracks() {
        Tools::DOSBuilder b(kTracks);
        b.addFile("RAW", 0x08, raw);
        dos = b.build();
        if (b.placement(0).data.back().track != kTracks - 1)
            ADD_FAILURE() << "the file does not reach the last track";
    }
};

std::string ReadFile(const DOS::Disk& disk, const std::string& name) {
    for (const DOS::FileEntry& f : disk.files())
        if (f.name() == name) {
            std::string out(f.size(), '\xA5');
            EXPECT_EQ(disk.read(f, out.data(), out.size(), 0), out.size());
            return out;
        }
    ADD_FAILURE() << "no file " << name;
    return "";
}

} // namespace

// Every way a 40-track nibble disk comes: the blocks are those of the DOS-order image of the
// same 40 tracks, the sectors those of its tracks, and the DOS 3.3 volume reads whole.
TEST(NibbleFortyTracks, ServedAsTheDOSOrderImageOfFortyTracks) {
    const FortyTracks disk;
    ASSERT_EQ(disk.dos.size(), 163840u);
    TempDir dir;
    const std::string doPath = dir.file("disk.do");
    testsupport::writeFile(doPath, disk.dos.data(), disk.dos.size());
    auto order = testsupport::openQuietly(doPath, Device::kImageTypeDOSOrder);
    ASSERT_EQ(order->blocks(), 320u);
    const std::string expected = testsupport::deviceBytes(*order);

    const Bytes nib = NibbleTracks(disk.dos, kTracks, 6656, 254);
    const Bytes nb2 = NibbleTracks(disk.dos, kTracks, 6384, 254);
    const struct {
        const char* name;
        Bytes bytes;
        unsigned type;
    } cases[] = {
        {"disk.nib", nib, Device::kImageTypeNibble},
        {"probed.img", nib, 0},
        {"disk.nb2", nb2, Device::kImageTypeNibble},
        {"probed2.img", nb2, 0},
        {"nibbles.2mg", TwoIMG(nib), 0},
        {"disk.nib.gz", gzipOf(nib), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        testsupport::writeFile(path, c.bytes.data(), c.bytes.size());
        auto device = testsupport::openQuietly(path, c.type);
        auto* nibbles = dynamic_cast<NibbleDisk*>(device.get());
        ASSERT_NE(nibbles, nullptr);
        EXPECT_EQ(nibbles->tracks(), kTracks);
        EXPECT_EQ(device->blocks(), 320u);
        EXPECT_TRUE(nibbles->problems().empty());
        EXPECT_TRUE(testsupport::deviceBytes(*device) == expected);

        unsigned char sector[256];
        for (unsigned t : {0u, 34u, 35u, 39u})
            for (unsigned s = 0; s < 16; ++s) {
                nibbles->readSector(TrackSector(t, s), sector);
                ASSERT_EQ(std::memcmp(sector, &disk.dos[size_t{t} * 4096 + s * 256], 256), 0)
                    << t << "/" << s;
            }
        for (TrackSector past : {TrackSector(40, 0), TrackSector(39, 16)}) {
            try {
                nibbles->readSector(past, sector);
                ADD_FAILURE() << "read a sector past the disk";
            } catch (const Pellix::POSIXException& e) {
                EXPECT_EQ(e.error(), EINVAL);
            }
        }
        EXPECT_THROW(device->read(320, sector), Pellix::Exception);

        auto volume = DOS::Disk::Open(device);
        ASSERT_TRUE(volume);
        EXPECT_EQ(volume->tracks(), kTracks);
        EXPECT_EQ(ReadFile(*volume, "RAW"), disk.raw);
    }
}

// What names a file a nibble image and what opens one agree, length for length.
TEST(NibbleFortyTracks, LengthsNamedAndOpenedAgree) {
    const struct {
        size_t length;
        unsigned trackLength;
        unsigned tracks;
    } cases[] = {
        {35 * 6656, 6656, 35}, {40 * 6656, 6656, 40}, {35 * 6384, 6384, 35},
        {40 * 6384, 6384, 40}, {36 * 6656, 0, 0},     {41 * 6656, 0, 0},
        {34 * 6384, 0, 0},     {35 * 6656 + 1, 0, 0}, {0, 0, 0},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(Device::NibbleImage::TrackLength(c.length), c.trackLength);
        EXPECT_EQ(Device::NibbleImage::TrackCount(c.length), c.tracks);
        Bytes head(std::min<size_t>(c.length, 65536), 0xFF);
        const Device::FileKind kind =
            Device::FileSignature::Identify(head.data(), head.size(), c.length).kind;
        const bool named = kind == Device::FileKind::Nibble || kind == Device::FileKind::Nibble62;
        EXPECT_EQ(named, c.trackLength != 0);
        if (c.length == 0)
            continue;

        // By name only the length counts: a length no nibble file has is refused as such.
        const std::string path = dir.file("sized.nib");
        const Bytes file =
            c.tracks ? NibbleTracks(Bytes(c.tracks * 4096, 0x33), c.tracks, c.trackLength, 254)
                     : Bytes(c.length, 0xFF);
        ASSERT_EQ(file.size(), c.length);
        testsupport::writeFile(path, file.data(), file.size());
        if (c.tracks == 0) {
            try {
                testsupport::openQuietly(path, Device::kImageTypeNibble);
                ADD_FAILURE() << "opened a length no nibble file has";
            } catch (const Pellix::Exception& e) {
                EXPECT_STREQ(e.what(), "NibbleImage::Validate: Invalid file format.");
            }
            continue;
        }
        auto device = testsupport::openQuietly(path, Device::kImageTypeNibble);
        EXPECT_EQ(device->blocks(), c.tracks * 8);
    }
}
