// The VTOC test that both the file-system probe and the DOS reader make: whatever the probe
// names DOS 3.3 opens, whatever it does not is refused by the reader too, saying why.
#include "DOS/DOSVolume.h"
#include "DOS/Disk.h"
#include "DOS/VTOC.h"
#include "Device/FileSystemProbe.h"
#include "Device/VolumeChooser.h"
#include "FS/ReadResult.h"
#include "Pellix/Exception.h"
#include "support/MemoryDevice.h"
#include "tools/lib/DOSBuilder.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using Device::FileSystem;
using Device::FileSystemProbe;
using DOS::Disk;
using Tools::DOSBuilder;

namespace {

using Bytes = std::vector<uint8_t>;

// A 400K volume of 50 tracks of 32 sectors, its sectors two a block in a straight line: the
// VTOC; a catalog of two sectors (T17 S31, then T17 S5); NOTES, a text file, in the first,
// and CODE, a locked binary file of 300 bytes, as entry 3 of the second; their lists and data
// on track 18. Tracks 19 to 49 are free, and on track 18 sectors 0 and 17.
struct Large {
    static constexpr unsigned kVolume = 7;
    static constexpr unsigned kFree = 31 * 32 + 2;
    Bytes bytes = Bytes(800 * 512);
    std::string code;

    uint8_t* sector(unsigned t, unsigned s) { return &bytes[(t * 32 + s) * 256]; }

    static void entry(uint8_t* at, unsigned track, unsigned sector, uint8_t type,
                      const std::string& name, unsigned count) {
        at[0] = static_cast<uint8_t>(track);
        at[1] = static_cast<uint8_t>(sector);
        at[2] = type;
        for (unsigned i = 0; i < 30; ++i)
            at[3 + i] = static_cast<uint8_t>((i < name.size() ? name[i] : ' ') | 0x80);
        at[0x21] = static_cast<uint8_t>(count);
    }

    Large() {
        uint8_t* v = sector(17, 0);
        v[0x01] = 17;
        v[0x02] = 31;
        v[0x03] = 3;
        v[0x06] = kVolume;
        v[0x27] = 122;
        v[0x34] = 50;
        v[0x35] = 32;
        v[0x37] = 1; // 256 bytes a sector
        for (unsigned t = 19; t < 50; ++t)
            std::memset(v + 0x38 + t * 4, 0xFF, 4);
        // Track 18: sector 17 (bit 17: the second byte's bit 1) and sector 0 (the last byte).
        v[0x38 + 18 * 4 + 1] = 0x02;
        v[0x38 + 18 * 4 + 3] = 0x01;

        uint8_t* first = sector(17, 31);
        first[1] = 17;
        first[2] = 5;
        entry(first + 0x0B, 18, 31, 0x00, "NOTES", 2);
        entry(sector(17, 5) + 0x0B + 3 * 35, 18, 20, 0x84, "CODE", 3);

        sector(18, 31)[0x0C] = 18;
        sector(18, 31)[0x0D] = 30;
        const char text[] = "HELLO\rWORLD\r";
        for (size_t i = 0; i + 1 < sizeof text; ++i)
            sector(18, 30)[i] = static_cast<uint8_t>(text[i] | 0x80);

        uint8_t* list = sector(18, 20);
        list[0x0C] = 18;
        list[0x0D] = 19;
        list[0x0E] = 18;
        list[0x0F] = 18;
        for (unsigned i = 0; i < 300; ++i)
            code.push_back(static_cast<char>(i * 7 + 3));
        Bytes data(4 + code.size());
        data[1] = 0x20; // load address $2000
        data[2] = 300 & 0xFF;
        data[3] = 300 >> 8;
        std::memcpy(data.data() + 4, code.data(), code.size());
        std::memcpy(sector(18, 19), data.data(), 256);
        std::memcpy(sector(18, 18), data.data() + 256, data.size() - 256);
    }
};

Bytes largeWith(const std::function<void(Large&)>& change) {
    Large large;
    change(large);
    return large.bytes;
}

Bytes poked(std::vector<DOSBuilder::Poke> pokes, unsigned tracks = 35) {
    DOSBuilder b(tracks);
    b.addText("HELLO", "hello\n");
    b.pokes = std::move(pokes);
    return b.buildProDOSOrder();
}

Bytes built(unsigned tracks, bool dosOrder = false) {
    DOSBuilder b(tracks);
    b.addText("HELLO", "hello\n");
    return dosOrder ? b.build() : b.buildProDOSOrder();
}

std::string read(const Disk& disk, const std::string& name) {
    for (const DOS::FileEntry& f : disk.files()) {
        if (f.name() != name)
            continue;
        std::string out(f.size(), '\0');
        out.resize(disk.read(f, out.data(), out.size(), 0));
        return out;
    }
    ADD_FAILURE() << "no file " << name;
    return {};
}

} // namespace

// One table through the probe, the daemon's choice, and the reader: they agree on every VTOC,
// and a refusal says what is wrong with it.
TEST(DOSVTOC, ProbeAndReaderAgree) {
    struct Case {
        const char* what;
        Bytes image;
        // Empty: served; otherwise the reason the reader gives.
        std::string refusal;
        unsigned sectorsPerTrack = 16;
        DOS::SectorOrder order = DOS::SectorOrder::Container;
    } cases[] = {
        {"35 tracks", built(35), ""},
        {"35 tracks in DOS order behind blocks", built(35, true), "", 16,
         DOS::SectorOrder::Swapped},
        {"40 tracks", built(40), ""},
        {"50 tracks of 16 sectors", built(50), ""},
        {"50 tracks of 32 sectors", Large().bytes, "", 32},
        {"121 pairs a list", poked({{17, 0, 0x27, 121}}),
         "its VTOC gives 121 track/sector pairs a list, not 122"},
        {"123 pairs a list", poked({{17, 0, 0x27, 123}}),
         "its VTOC gives 123 track/sector pairs a list, not 122"},
        {"17 tracks", poked({{17, 0, 0x34, 17}}), "its VTOC gives 17 tracks, not 18 to 50"},
        {"51 tracks", poked({{17, 0, 0x34, 51}}), "its VTOC gives 51 tracks, not 18 to 50"},
        {"sectors of 512 bytes", poked({{17, 0, 0x36, 0}, {17, 0, 0x37, 2}}),
         "its VTOC gives sectors of 512 bytes, not 256"},
        {"sectors of 255 bytes", poked({{17, 0, 0x36, 0xFF}, {17, 0, 0x37, 0}}),
         "its VTOC gives sectors of 255 bytes, not 256"},
        {"13 sectors a track", poked({{17, 0, 0x35, 13}}),
         "its VTOC gives 13 sectors a track, not 16 or 32"},
        {"catalog on track 0", poked({{17, 0, 0x01, 0}, {17, 0, 0x02, 15}}),
         "its VTOC's catalog pointer (T0 S15) lies off the volume"},
        {"catalog past the last track", poked({{17, 0, 0x01, 35}}),
         "its VTOC's catalog pointer (T35 S15) lies off the volume"},
        {"catalog past the last sector", poked({{17, 0, 0x02, 16}}),
         "its VTOC's catalog pointer (T17 S16) lies off the volume"},
        {"catalog at the VTOC", poked({{17, 0, 0x02, 0}}),
         "its VTOC's catalog pointer (T17 S0) lies on the VTOC itself"},
        {"32 sectors a track where a 16-sector disk keeps its VTOC", poked({{17, 0, 0x35, 32}}),
         "its VTOC gives 32 sectors a track but lies where a 16-sector disk keeps it"},
        {"32 sectors, 121 pairs a list", largeWith([](Large& l) { l.sector(17, 0)[0x27] = 121; }),
         "its VTOC gives 121 track/sector pairs a list, not 122"},
        {"32 sectors, catalog past the last sector",
         largeWith([](Large& l) { l.sector(17, 0)[0x02] = 32; }),
         "its VTOC's catalog pointer (T17 S32) lies off the volume"},
        {"32 sectors, 51 tracks", largeWith([](Large& l) { l.sector(17, 0)[0x34] = 51; }),
         "its VTOC gives 51 tracks, not 18 to 50"},
        {"zeros", Bytes(280 * 512), "its VTOC gives sectors of 0 bytes, not 256"},
        {"too short for track 17", Bytes(136 * 512),
         "track 17 sector 0, the VTOC's place, cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto device = testsupport::MemoryDevice::Make(c.image);
        const bool serve = c.refusal.empty();

        auto findings = FileSystemProbe::Probe(*device);
        const Device::FileSystemFinding* found = FileSystemProbe::Find(findings, FileSystem::DOS33);
        EXPECT_EQ(found != nullptr, serve);
        Device::VolumeChoice choice =
            Device::VolumeChooser::Choose(device, "pellix_dos", "d", FileSystem::DOS33);
        EXPECT_EQ(choice.refusal.empty(), serve) << choice.refusal;

        std::string problem;
        EXPECT_EQ(Disk::Probe(device, &problem), serve);
        // What was meant as a VTOC gets its reason; zeros and short images, none.
        const bool meant = c.image.size() > 136 * 512 && c.image != Bytes(c.image.size());
        EXPECT_EQ(FileSystemProbe::DOSRefusal(*device), meant ? c.refusal : "");
        if (!serve) {
            EXPECT_EQ(problem, c.refusal);
            EXPECT_EQ(choice.refusal,
                      meant ? "pellix_dos: d holds no DOS 3.3 volume this program can read: " +
                                  c.refusal
                            : "pellix_dos: d holds no volume this program can read");
            try {
                Disk::Open(device);
                ADD_FAILURE() << "opened";
            } catch (const Pellix::Exception& e) {
                EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            }
            continue;
        }
        EXPECT_TRUE(found->damage.empty()) << found->damage;
        auto disk = Disk::Open(device);
        EXPECT_EQ(disk->sectorsPerTrack(), c.sectorsPerTrack);
        EXPECT_EQ(disk->order(), c.order);
        EXPECT_EQ(found->volumeNumber, disk->vtoc().volumeNumber());
        EXPECT_EQ(found->blocks, uint64_t(disk->tracks()) * disk->sectorsPerTrack() / 2);
        EXPECT_TRUE(disk->damage().empty());
        EXPECT_FALSE(disk->files().empty());
    }
    // Another file system's data where the VTOC would be is not taken for one.
    Tools::ProDOSBuilder prodos("NOTDOS", 280);
    prodos.addFile("FILE", std::string(100000, 'p'));
    EXPECT_EQ(FileSystemProbe::DOSRefusal(*testsupport::MemoryDevice::Make(prodos.build())), "");
}

// A volume of 32-sector tracks reads as a 16-sector one does: its catalog in every sector of
// the track, its lists and data anywhere on it, its bitmap over all 32 bits of a track.
TEST(DOSVTOC, ThirtyTwoSectorVolumeIsServed) {
    Large large;
    auto device = testsupport::MemoryDevice::Make(large.bytes);
    auto disk = Disk::Open(device);
    EXPECT_EQ(disk->tracks(), 50u);
    EXPECT_EQ(disk->catalogSectors(), (std::vector<DOS::SectorAddress>{{17, 31}, {17, 5}}));
    ASSERT_EQ(disk->files().size(), 2u);
    EXPECT_EQ(read(*disk, "NOTES"), "HELLO\nWORLD\n");
    EXPECT_EQ(read(*disk, "CODE"), large.code);
    EXPECT_EQ(disk->files()[1].loadAddress(), 0x2000u);
    EXPECT_EQ(disk->freeSectors(), Large::kFree);
    EXPECT_TRUE(disk->vtoc().isFree({18, 17}));
    EXPECT_TRUE(disk->vtoc().isFree({18, 0}));
    EXPECT_FALSE(disk->vtoc().isFree({18, 16}));
    EXPECT_FALSE(disk->vtoc().isFree({18, 31}));
    EXPECT_TRUE(disk->vtoc().isFree({49, 31}));

    DOS::DOSVolume volume(device, time_t(0));
    EXPECT_EQ(volume.name(), "DOS 3.3 Volume 7");
    FS::VolumeStats stats = volume.stats();
    EXPECT_EQ(stats.blocks, 50u * 32);
    EXPECT_EQ(stats.freeBlocks, Large::kFree);
    // Sectors 16 to 31 of a track give ids of their own (T17 S31 is not T18 S15), and the
    // first sixteen keep those of a 16-sector disk.
    EXPECT_EQ(DOS::DOSVolume::IdOf(disk->files()[0]), FS::NodeId(0x10000 | 17 << 8 | 15 << 4));
    EXPECT_EQ(DOS::DOSVolume::IdOf(disk->files()[1]), FS::NodeId(17 << 8 | 5 << 4 | 3));
    auto notes = volume.lookup(FS::kRootId, "NOTES");
    ASSERT_TRUE(notes);
    auto file = volume.open(notes->id);
    FS::ReadResult result;
    file->read(0, 100, result);
    EXPECT_EQ(result.bytes(), "HELLO\nWORLD\n");
    // Sectors 16 to 31 of the disk's tracks are where they lie, not where a 16-sector track
    // would put them: a sector past the track is refused.
    uint8_t sector[256];
    EXPECT_THROW(disk->readSector({17, 32}, sector), Pellix::Exception);
}
