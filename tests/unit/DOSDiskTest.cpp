#include "DOS/DOSOpenFile.h"
#include "DOS/DOSVolume.h"
#include "DOS/Disk.h"
#include "Device/BlockDevice.h"
#include "Device/HalfBlockDevice.h"
#include "Device/PartitionDevice.h"
#include "FS/ReadResult.h"
#include "Pellix/Exception.h"
#include "support/MemoryDevice.h"
#include "support/Sha256.h"
#include "support/TestData.h"
#include "tools/lib/DOSBuilder.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

using DOS::Disk;
using DOS::FileEntry;
using Tools::DOSBuilder;

namespace {

std::shared_ptr<Disk> open(DOSBuilder& b) {
    return Disk::Open(testsupport::MemoryDevice::Make(b.buildProDOSOrder()));
}

std::string readAll(const Disk& disk, const FileEntry& file) {
    std::string out(file.size(), '\xA5');
    EXPECT_EQ(disk.read(file, out.data(), out.size(), 0), out.size());
    return out;
}

const FileEntry* find(const Disk& disk, const std::string& name) {
    for (const FileEntry& f : disk.files())
        if (f.name() == name)
            return &f;
    return nullptr;
}

std::string bytes(size_t n, unsigned seed) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>((i * 7 + seed * 13 + i / 256) & 0xFF));
    return s;
}

// A volume with a file of every type, as the reader's tests expect it.
struct Sample {
    struct Want {
        std::string name;
        char letter;
        bool locked;
        std::string contents;
        unsigned prodosType, prodosAux;
    };
    DOSBuilder builder;
    std::vector<Want> want;

    explicit Sample(unsigned tracks = 35, unsigned sectorsPerTrack = 16)
        : builder(tracks, 254, sectorsPerTrack) {
        builder.addText("NOTES", "First line\nsecond\n");
        want.push_back({"NOTES", 'T', false, "First line\nsecond\n", 0x04, 0});
        std::string integer = bytes(300, 1);
        builder.addBasic("INTPROG", 0x01, integer);
        want.push_back({"INTPROG", 'I', false, integer, 0xFA, 0});
        std::string applesoft = bytes(700, 2);
        builder.addBasic("HELLO", 0x02, applesoft).locked = true;
        want.push_back({"HELLO", 'A', true, applesoft, 0xFC, 0x0801});
        std::string code = bytes(1000, 3);
        builder.addBinary("PROGRAM", 0x0803, code);
        want.push_back({"PROGRAM", 'B', false, code, 0x06, 0x0803});
        const char letters[] = {'S', 'R', 'a', 'b'};
        const uint8_t types[] = {0x08, 0x10, 0x20, 0x40};
        const unsigned prodos[] = {0xF2, 0xFE, 0xF3, 0xF4};
        for (unsigned i = 0; i < 4; ++i) {
            std::string name = std::string("RAW.") + letters[i];
            // Raw files read as whole sectors, zeros of the last one included.
            std::string raw = bytes(256 * (i + 1) - 17, 4 + i);
            builder.addFile(name, types[i], raw);
            want.push_back({name, letters[i], false, raw + std::string(17, '\0'), prodos[i], 0});
        }
    }
};

} // namespace

// Every type reads as its rules say, with its letter, lock and ProDOS type, whichever order
// the container holds the sectors in: as a block device shows them, as a .do image, and as a
// DOS-order disk that a container wrongly calls ProDOS order.
TEST(DOSDisk, EveryTypeReadsByItsRulesInEveryOrder) {
    Sample sample;
    testsupport::TempDir dir;
    sample.builder.write(dir.file("disk.do"));
    const std::vector<uint8_t> dosOrder = sample.builder.build();
    struct Case {
        const char* what;
        std::function<std::shared_ptr<Device::BlockDevice>()> device;
        DOS::SectorOrder order;
    } cases[] = {
        {"blocks",
         [&] { return testsupport::MemoryDevice::Make(sample.builder.buildProDOSOrder()); },
         DOS::SectorOrder::Container},
        {".do image",
         [&] {
             return Device::BlockDevice::Open(dir.file("disk.do").c_str(), File::ReadOnly,
                                              Device::kImageTypeDOSOrder);
         },
         DOS::SectorOrder::Container},
        {"DOS order shown as blocks", [&] { return testsupport::MemoryDevice::Make(dosOrder); },
         DOS::SectorOrder::Swapped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto disk = Disk::Open(c.device());
        EXPECT_EQ(disk->order(), c.order);
        EXPECT_TRUE(disk->damage().empty());
        ASSERT_EQ(disk->files().size(), sample.want.size());
        for (size_t i = 0; i < sample.want.size(); ++i) {
            const auto& w = sample.want[i];
            const FileEntry& f = disk->files()[i];
            SCOPED_TRACE(w.name);
            EXPECT_EQ(f.name(), w.name);
            EXPECT_EQ(f.typeLetter(), w.letter);
            EXPECT_EQ(f.locked(), w.locked);
            EXPECT_EQ(f.prodosType(), w.prodosType);
            EXPECT_EQ(f.prodosAuxType(), w.prodosAux);
            EXPECT_EQ(f.size(), w.contents.size());
            EXPECT_EQ(readAll(*disk, f), w.contents);
            EXPECT_EQ(f.catalogSector().track, 17);
            EXPECT_EQ(f.catalogSector().sector, 15 - i / 7);
            EXPECT_EQ(f.entryOffset(), 0x0B + (i % 7) * 35);
        }
        EXPECT_EQ(disk->freeSectors(), sample.builder.freeSectors());
        EXPECT_EQ(disk->vtoc().volumeNumber(), 254u);
        EXPECT_EQ(disk->tracks(), 35u);
    }
}

// A volume of 32-sector tracks lies in a straight line in its file whatever the file is named:
// written as .po, .do and .dsk, each read the same, and so does the second of two such volumes
// one after the other (an 800K disk), from block 800 on.
TEST(DOSDisk, LargeVolumesReadAlikeWhateverTheFileIsNamed) {
    Sample sample(50, 32);
    DOSBuilder second(50, 2, 32);
    second.addText("SECOND", "the other volume\n");
    std::vector<uint8_t> pair = sample.builder.build();
    const std::vector<uint8_t> other = second.build();
    pair.insert(pair.end(), other.begin(), other.end());
    testsupport::TempDir dir;
    for (const char* name : {"disk.po", "disk.do", "disk.dsk"}) {
        SCOPED_TRACE(name);
        testsupport::writeFile(dir.file(name), pair.data(), pair.size());
        const std::string path = dir.file(name);
        auto device = Device::BlockDevice::Open(path.c_str(), File::ReadOnly,
                                                Device::BlockDevice::ImageType(path.c_str(), 0));
        auto disk = Disk::Open(device);
        EXPECT_TRUE(disk->damage().empty());
        EXPECT_EQ(disk->sectorsPerTrack(), 32u);
        ASSERT_EQ(disk->files().size(), sample.want.size());
        for (size_t i = 0; i < sample.want.size(); ++i) {
            EXPECT_EQ(disk->files()[i].catalogSector().sector, 31 - i / 7);
            EXPECT_EQ(readAll(*disk, disk->files()[i]), sample.want[i].contents);
        }
        EXPECT_EQ(disk->freeSectors(), sample.builder.freeSectors());
        auto back = Disk::Open(std::make_shared<Device::PartitionDevice>(device, 800, 800));
        EXPECT_TRUE(back->damage().empty());
        EXPECT_EQ(back->vtoc().volumeNumber(), 2u);
        ASSERT_EQ(back->files().size(), 1u);
        EXPECT_EQ(readAll(*back, back->files()[0]), "the other volume\n");
    }
}

// Reads in pieces that cross sector edges give the same bytes as one whole read, and reads at
// or past the end give nothing.
TEST(DOSDisk, PiecewiseReadsMatchTheWhole) {
    DOSBuilder b;
    std::string code = bytes(5000, 9);
    b.addBinary("CODE", 0x2000, code);
    b.addText("TEXT", std::string(600, 'x') + "\n" + std::string(300, 'y'));
    auto disk = open(b);
    for (const FileEntry& f : disk->files()) {
        SCOPED_TRACE(f.name());
        const std::string whole = readAll(*disk, f);
        for (size_t piece : {1u, 77u, 256u, 511u}) {
            std::string joined;
            for (uint64_t at = 0; at < f.size(); at += piece) {
                std::string part(piece, '\0');
                part.resize(disk->read(f, part.data(), piece, at));
                joined += part;
            }
            EXPECT_EQ(joined, whole) << piece;
        }
        char c;
        EXPECT_EQ(disk->read(f, &c, 1, f.size()), 0u);
        EXPECT_EQ(disk->read(f, &c, 1, f.size() + 1000), 0u);
    }
    EXPECT_EQ(readAll(*disk, disk->files()[0]), code);
}

// Holes read as zeros, in the raw data and in what a file reads as; a random-access text file
// reads as all its records with the zeros between them; sequential text ends at its first
// zero, also when that zero is the first byte of a sector of its own.
TEST(DOSDisk, HolesAndTextFiles) {
    DOSBuilder b;
    std::string data = bytes(256 * 6, 5);
    for (unsigned hole : {1u, 2u, 4u})
        std::fill(data.begin() + hole * 256, data.begin() + (hole + 1) * 256, '\0');
    DOSBuilder::File& sparse = b.addFile("SPARSE", 0x08, data);
    sparse.holes = {1, 2, 4};
    b.addRandomText("RECORDS", 100, {{0, "first"}, {7, "eighth"}, {30, "last"}});
    b.addText("EXACT", std::string(255, 'e') + "\n");
    DOSBuilder::File& stray = b.addFile("STRAY", 0x00, DOSBuilder::EncodeText("kept\n"));
    stray.data += std::string(10, '\0') + DOSBuilder::EncodeText("after");
    stray.data[stray.data.size() - 3] = '\0'; // random access: "af" then a zero, then "er"
    auto disk = open(b);
    EXPECT_TRUE(disk->damage().empty());

    const FileEntry* f = find(*disk, "SPARSE");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->dataSectors().size(), 6u);
    EXPECT_TRUE(f->dataSectors()[1].isNull());
    EXPECT_FALSE(f->dataSectors()[3].isNull());
    EXPECT_EQ(readAll(*disk, *f), data);
    std::vector<uint8_t> raw = disk->readRaw(*f);
    EXPECT_EQ(std::string(raw.begin(), raw.end()), data);

    f = find(*disk, "RECORDS");
    ASSERT_TRUE(f);
    std::string records(30 * 100 + 5, '\0');
    records.replace(0, 6, "first\n");
    records.replace(700, 7, "eighth\n");
    records.replace(3000, 5, "last\n");
    EXPECT_TRUE(f->randomAccess());
    EXPECT_EQ(readAll(*disk, *f), records);
    // Records 1 to 6 lie in sectors of their own: those are holes.
    EXPECT_TRUE(f->dataSectors()[1].isNull());

    f = find(*disk, "EXACT");
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->randomAccess());
    EXPECT_EQ(f->rawSize(), 512u);
    EXPECT_EQ(readAll(*disk, *f), std::string(255, 'e') + "\n");

    f = find(*disk, "STRAY");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->randomAccess());
    EXPECT_EQ(readAll(*disk, *f), "kept\n" + std::string(10, '\0') + "af" + '\0' + "er");
}

// Files of more than one list, on 40- and 50-track disks filled past track 35.
TEST(DOSDisk, LargeDisksAndLongFiles) {
    for (unsigned tracks : {40u, 50u}) {
        SCOPED_TRACE(tracks);
        DOSBuilder b(tracks);
        // One file of three lists, then files of one until the last track is reached.
        std::vector<std::string> contents = {bytes(300 * 256, 0)};
        b.addFile("BIG0", 0x08, contents.back());
        for (unsigned used = 303; used < (tracks - 17) * 16; used += 101) {
            contents.push_back(bytes(100 * 256, unsigned(contents.size())));
            b.addFile("BIG" + std::to_string(contents.size() - 1), 0x08, contents.back());
        }
        const size_t files = contents.size();
        auto disk = open(b);
        EXPECT_EQ(disk->tracks(), tracks);
        EXPECT_TRUE(disk->damage().empty());
        ASSERT_EQ(disk->files().size(), files);
        unsigned highest = 0;
        for (unsigned i = 0; i < files; ++i) {
            const FileEntry& f = disk->files()[i];
            EXPECT_EQ(f.listSectors().size(), i == 0 ? 3u : 1u);
            EXPECT_EQ(readAll(*disk, f), contents[i]);
            for (auto s : f.dataSectors())
                highest = std::max<unsigned>(highest, s.track);
        }
        EXPECT_EQ(highest, tracks - 1);
        EXPECT_EQ(disk->freeSectors(), b.freeSectors());
    }
}

// Unused and deleted entries are not files; the entries after them still are.
TEST(DOSDisk, UnusedAndDeletedEntriesAreSkipped) {
    DOSBuilder b;
    b.addText("ONE", "1\n");
    b.addText("GONE", "deleted\n").deleted = true;
    b.addText("TWO", "2\n").skipEntries = 9;
    auto disk = open(b);
    ASSERT_EQ(disk->files().size(), 2u);
    EXPECT_EQ(disk->files()[0].name(), "ONE");
    EXPECT_EQ(disk->files()[1].name(), "TWO");
    EXPECT_EQ(disk->files()[1].catalogSector().sector, 14);
    EXPECT_EQ(disk->files()[1].entryIndex(), 4u);
    EXPECT_EQ(disk->freeSectors(), b.freeSectors());
}

// Names lose their high bits and trailing spaces and keep every other byte as it is.
TEST(DOSDisk, NamesAreCleanedOnlyOfHighBitsAndTrailingSpaces) {
    DOSBuilder b;
    for (const char* name :
         {"A/B", "CTRL\x01\x1F", "  LEAD", "TRAIL   X", "", "ALL 30 CHARACTERS OF THE NAME!"})
        b.addText(name, "x\n");
    b.build();
    // A name byte stored without its high bit reads the same.
    b.pokes.push_back({17, 15, 0x0B + 3, 'A'});
    auto disk = open(b);
    std::vector<std::string> names;
    for (const FileEntry& f : disk->files())
        names.push_back(f.name());
    EXPECT_EQ(names, (std::vector<std::string>{"A/B", "CTRL\x01\x1F", "  LEAD", "TRAIL   X", "",
                                               "ALL 30 CHARACTERS OF THE NAME!"}));
}

// What is not a DOS 3.3 disk is refused, and only that: a ProDOS volume, zeros, a VTOC of the
// wrong geometry, a device too small to hold track 17.
TEST(DOSDisk, ForeignDisksAreRefused) {
    Tools::ProDOSBuilder prodos("NOTDOS", 280);
    prodos.addFile("FILE", std::string("hello"));
    DOSBuilder thirteen;
    thirteen.vtocSectorsPerTrack = 13;
    DOSBuilder tooMany;
    tooMany.vtocTracks = 51;
    DOSBuilder atVTOC;
    atVTOC.vtocCatalog = Tools::DOSSector{17, 0};
    std::vector<uint8_t> small = DOSBuilder().buildProDOSOrder();
    small.resize(17 * 4096);
    std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
        {"ProDOS", prodos.build()},
        {"zeros", std::vector<uint8_t>(280 * 512, 0)},
        {"13 sectors", thirteen.buildProDOSOrder()},
        {"51 tracks", tooMany.buildProDOSOrder()},
        {"catalog at the VTOC", atVTOC.buildProDOSOrder()},
        {"17 tracks", small},
    };
    for (auto& [what, image] : cases) {
        SCOPED_TRACE(what);
        auto device = testsupport::MemoryDevice::Make(image);
        EXPECT_FALSE(Disk::Probe(device));
        EXPECT_THROW(Disk::Open(device), Pellix::Exception);
    }
    EXPECT_TRUE(Disk::Probe(testsupport::MemoryDevice::Make(DOSBuilder().buildProDOSOrder())));
}

// Damaged catalogs and lists: each chain ends where it goes wrong, the damage is reported,
// and everything read before it is served.
TEST(DOSDisk, DamageEndsAChainAndKeepsWhatCameBefore) {
    // Seven files fill catalog sector 15; HELLO, PARTS and CODE lie in sector 14.
    const std::string parts = bytes(200 * 256, 7);
    const std::vector<std::string> all = {"F0", "F1", "F2",    "F3",    "F4",
                                          "F5", "F6", "HELLO", "PARTS", "CODE"};
    const std::vector<std::string> first(all.begin(), all.begin() + 7);
    enum { kHello = 7, kParts = 8, kCode = 9 };
    using Tools::DOSSector;
    struct Case {
        const char* what;
        std::function<void(DOSBuilder&)> damage;
        std::vector<std::string> listed;
        std::map<std::string, std::string> contents; // what some files read as
    } cases[] = {
        {"catalog loops back",
         [](DOSBuilder& b) {
             b.catalogLinks[1] = {17, 15};
         },
         all,
         {}},
        {"catalog loops to itself",
         [](DOSBuilder& b) {
             b.catalogLinks[0] = {17, 15};
         },
         first,
         {}},
        {"catalog link to the VTOC",
         [](DOSBuilder& b) {
             b.catalogLinks[0] = {17, 0};
         },
         first,
         {}},
        {"catalog link past the disk",
         [](DOSBuilder& b) {
             b.catalogLinks[0] = {35, 1};
         },
         first,
         {}},
        {"catalog link to sector 16",
         [](DOSBuilder& b) {
             b.catalogLinks[0] = {17, 16};
         },
         first,
         {}},
        {"entry pointing at the VTOC",
         [](DOSBuilder& b) {
             b.file(kHello).listPointer = DOSSector{17, 0};
         },
         all,
         {{"HELLO", ""}}},
        {"entry pointing at a catalog sector",
         [](DOSBuilder& b) {
             b.file(kHello).listPointer = DOSSector{17, 14};
         },
         all,
         {{"HELLO", ""}}},
        {"entry pointing past the disk",
         [](DOSBuilder& b) {
             b.file(kHello).listPointer = DOSSector{200, 3};
         },
         all,
         {{"HELLO", ""}}},
        {"list loops",
         [](DOSBuilder& b) {
             b.build();
             b.file(kParts).listLinks[1] = b.placement(kParts).lists[0];
         },
         all,
         {{"PARTS", parts}}},
        {"list links past the disk",
         [](DOSBuilder& b) {
             b.file(kParts).listLinks[0] = DOSSector{99, 0};
         },
         all,
         {{"PARTS", parts.substr(0, 122 * 256)}}},
        {"pair past the disk",
         [](DOSBuilder& b) {
             b.file(kParts).pairs[130] = DOSSector{40, 2};
         },
         all,
         {{"PARTS", parts.substr(0, 130 * 256)}}},
        {"pair of sector 16",
         [](DOSBuilder& b) {
             b.file(kParts).pairs[0] = DOSSector{20, 16};
         },
         all,
         {{"PARTS", ""}}},
        {"huge A length",
         [](DOSBuilder& b) { b.file(kHello).data[1] = '\xFF'; },
         all,
         {{"HELLO", "10 PRINT" + std::string(254 - 8, '\0')}}},
        {"huge B length",
         [](DOSBuilder& b) {
             b.file(kCode).data[2] = '\xFF';
             b.file(kCode).data[3] = '\xFF';
         },
         all,
         {{"CODE", "code" + std::string(252 - 4, '\0')}}},
        {"pair past the VTOC's tracks",
         [](DOSBuilder& b) {
             b.file(kParts).pairs[3] = DOSSector{35, 0};
         },
         all,
         {{"PARTS", parts.substr(0, 3 * 256)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DOSBuilder b;
        for (int i = 0; i < 7; ++i)
            b.addText("F" + std::to_string(i), "file " + std::to_string(i) + "\n");
        b.addBasic("HELLO", 0x02, "10 PRINT");
        b.addFile("PARTS", 0x08, parts);
        b.addBinary("CODE", 0x0300, "code");
        c.damage(b);
        auto disk = open(b);
        EXPECT_FALSE(disk->damage().empty());
        std::vector<std::string> listed;
        for (const FileEntry& f : disk->files())
            listed.push_back(f.name());
        EXPECT_EQ(listed, c.listed);
        for (const auto& [name, contents] : c.contents) {
            const FileEntry* f = find(*disk, name);
            ASSERT_TRUE(f) << name;
            EXPECT_EQ(f->error(), 0);
            EXPECT_EQ(readAll(*disk, *f), contents) << name;
        }
        for (const std::string& name : first) {
            const FileEntry* f = find(*disk, name);
            ASSERT_TRUE(f) << name;
            EXPECT_EQ(readAll(*disk, *f), "file " + name.substr(1) + "\n");
        }
    }
}

// An image cut short: the VTOC's tracks are the volume's, and what lies past the image's end
// fails to read (a text file, whose size needs all of it, already on stat) instead of being
// served short.
TEST(DOSDisk, ImageCutShort) {
    DOSBuilder b;
    b.addText("CONTROL", "still here\n");
    const std::string raw = bytes(60 * 256, 1);
    b.addFile("RAW", 0x08, raw);                      // tracks 18 to 21
    b.addText("TEXT", std::string(40 * 256, 't'));    // past track 21
    b.addBinary("LATE", 0x800, std::string(10, 'l')); // its list too
    std::vector<uint8_t> image = b.buildProDOSOrder();
    image.resize(20 * 4096);
    auto disk = Disk::Open(testsupport::MemoryDevice::Make(image));
    EXPECT_EQ(disk->tracks(), 35u);
    ASSERT_EQ(disk->files().size(), 4u);
    EXPECT_EQ(readAll(*disk, *find(*disk, "CONTROL")), "still here\n");
    const FileEntry* f = find(*disk, "RAW");
    EXPECT_EQ(f->error(), 0);
    EXPECT_EQ(f->size(), raw.size());
    std::string head(256 * 20, '\0');
    EXPECT_EQ(disk->read(*f, head.data(), head.size(), 0), head.size());
    EXPECT_EQ(head, raw.substr(0, head.size()));
    EXPECT_THROW(disk->read(*f, head.data(), 256, 59 * 256), Pellix::Exception);
    EXPECT_EQ(find(*disk, "TEXT")->error(), EIO);
    EXPECT_EQ(find(*disk, "LATE")->error(), EIO);
}

namespace {

// A device whose reads of some blocks fail, like a disk with unreadable sectors.
class FailingDevice : public testsupport::MemoryDevice {
public:
    FailingDevice(std::vector<uint8_t> bytes, std::vector<unsigned> bad)
        : MemoryDevice(std::move(bytes), true), _bad(std::move(bad)) {}
    void read(unsigned block, void* buffer) override {
        if (std::find(_bad.begin(), _bad.end(), block) != _bad.end())
            throw Pellix::Exception("FailingDevice: unreadable block");
        MemoryDevice::read(block, buffer);
    }

private:
    std::vector<unsigned> _bad;
};

unsigned blockOf(Tools::DOSSector s) {
    unsigned block, half;
    DOS::SectorReader::Locate({uint8_t(s.track), uint8_t(s.sector)}, DOS::SectorOrder::Container,
                              &block, &half);
    return block;
}

} // namespace

// Sectors the device cannot read: a text file whose size needs them answers EIO, a raw file
// keeps its size and fails only the read that needs them, an unreadable catalog sector ends
// the catalog, and everything else is served.
TEST(DOSDisk, UnreadableSectors) {
    DOSBuilder b;
    for (int i = 0; i < 7; ++i)
        b.addText("F" + std::to_string(i), "file\n");
    b.addText("TEXT", std::string(2000, 't'));
    b.addFile("RAW", 0x08, bytes(2000, 3));
    b.addText("LATER", "later\n").skipEntries = 5; // in catalog sector 13
    b.build();
    const auto& text = b.placement(7);
    const auto& raw = b.placement(8);
    // Both halves of a block fail, so pick sectors whose blocks hold nothing else needed.
    std::vector<unsigned> bad = {blockOf(text.data[5]), blockOf(raw.data[6]), blockOf({17, 13})};
    auto device = std::make_shared<FailingDevice>(b.buildProDOSOrder(), bad);
    auto disk = Disk::Open(device);
    ASSERT_EQ(disk->files().size(), 9u);
    EXPECT_EQ(disk->damage().size(), 2u);
    const FileEntry* t = find(*disk, "TEXT");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->error(), EIO);
    const FileEntry* r = find(*disk, "RAW");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error(), 0);
    EXPECT_EQ(r->size(), 8u * 256);
    char buffer[256];
    EXPECT_EQ(disk->read(*r, buffer, 256, 0), 256u);
    EXPECT_THROW(disk->read(*r, buffer, 256, 6 * 256), Pellix::Exception);
    EXPECT_FALSE(find(*disk, "LATER"));
}

namespace {

// The reader, and the volume over it, against one volume's manifest entry (an image's, or one
// of its `dos_volumes`).
void checkAgainstManifest(const testsupport::Json& image,
                          const std::shared_ptr<Device::BlockDevice>& device) {
    using testsupport::Json;
    auto disk = Disk::Open(device);
    for (const std::string& line : disk->damage())
        ADD_FAILURE() << "damage: " << line;
    EXPECT_EQ(disk->vtoc().volumeNumber(), image["dos_volume_number"].asInt());
    EXPECT_EQ(disk->tracks(), image["dos_tracks"].asInt());
    EXPECT_EQ(disk->freeSectors(), image["dos_free_sectors"].asInt());
    if (image.has("dos_sectors_per_track")) {
        EXPECT_EQ(disk->sectorsPerTrack(), image["dos_sectors_per_track"].asInt());
        EXPECT_EQ(disk->catalogSectors().size(), image["dos_catalog_sectors"].asInt());
        EXPECT_EQ(disk->files().size(), image["dos_file_count"].asInt());
    }
    const Json& files = image["files"];
    ASSERT_EQ(disk->files().size(), files.size());
    DOS::DOSVolume volume(device, 1000);
    auto root = volume.directory(FS::kRootId);
    ASSERT_EQ(root->entries().size(), files.size());
    EXPECT_EQ(volume.stats().freeBlocks, image["dos_free_sectors"].asInt());
    for (size_t i = 0; i < files.size(); ++i) {
        const Json& want = files[i];
        const FileEntry& f = disk->files()[i];
        SCOPED_TRACE(want["path"].asString());
        EXPECT_EQ(std::string(1, f.typeLetter()), want["dos_type"].asString());
        EXPECT_EQ(f.typeByte(), want["type_byte"].asHex());
        EXPECT_EQ(f.locked(), want["locked"].asBool());
        EXPECT_EQ(f.prodosType(), want["type"].asHex());
        EXPECT_EQ(f.prodosAuxType(), want["aux"].asHex());
        EXPECT_EQ(f.catalogSector().track, want["catalog_entry"][0].asInt());
        EXPECT_EQ(f.catalogSector().sector, want["catalog_entry"][1].asInt());
        EXPECT_EQ(f.entryOffset(), want["catalog_entry"][2].asInt());
        EXPECT_EQ(f.size(), want["size"].asInt());
        EXPECT_EQ(testsupport::sha256Hex(readAll(*disk, f)), want["sha256"].asString());
        std::vector<uint8_t> raw = disk->readRaw(f);
        EXPECT_EQ(raw.size(), want["raw_size"].asInt());
        EXPECT_EQ(testsupport::sha256Hex(raw.data(), raw.size()), want["raw_sha256"].asString());

        // The same file through the volume: shown name, size, bytes, attributes.
        const FS::DirectoryEntry& entry = root->entries()[i];
        EXPECT_EQ(entry.name, want["path"].asString());
        EXPECT_EQ(volume.info(entry.id).size, want["size"].asInt());
        auto opened = volume.open(entry.id);
        FS::ReadResult result;
        opened->read(0, static_cast<size_t>(opened->size()) + 1, result);
        EXPECT_EQ(testsupport::sha256Hex(result.bytes()), want["sha256"].asString());
        std::string value;
        ASSERT_TRUE(volume.attribute(entry.id, DOS::DOSVolume::kFileType, &value));
        EXPECT_EQ(value, want["dos_type"].asString());
        EXPECT_EQ(volume.attribute(entry.id, DOS::DOSVolume::kLocked, &value).has_value(),
                  want["locked"].asBool());
        ASSERT_TRUE(volume.attribute(entry.id, DOS::DOSVolume::kProDOSAuxType, &value));
        EXPECT_EQ(uint8_t(value[0]) | uint8_t(value[1]) << 8, want["aux"].asHex());
    }
}

// The device of one of an image's `dos_volumes`, made from where the manifest says it lies.
std::shared_ptr<Device::BlockDevice> volumeDevice(const testsupport::Json& volume,
                                                  const std::shared_ptr<Device::BlockDevice>& image,
                                                  bool dosOrderFile) {
    const std::string layout = volume["dos_layout"].asString();
    if (layout == "whole")
        return image;
    if (layout == "split")
        return std::make_shared<Device::HalfBlockDevice>(
            image, static_cast<unsigned>(volume["dos_half"].asInt()), dosOrderFile);
    return std::make_shared<Device::PartitionDevice>(
        image, static_cast<unsigned>(volume["dos_offset_blocks"].asInt()),
        static_cast<unsigned>(volume["dos_blocks"].asInt()));
}

} // namespace

// The shared real-world DOS 3.3 images: the catalog, the types, what each file reads as and
// its raw sectors, as the manifest lists them.
TEST(DOSDisk, SharedImagesReadAsTheManifestSays) {
    PELLIX_REQUIRE_TESTDATA();
    using testsupport::Json;
    std::vector<const Json*> images;
    for (const Json& e : testsupport::manifest().items())
        if (e["fs"].asString() == "dos33" || e.has("dos_volumes"))
            images.push_back(&e);
    ASSERT_FALSE(images.empty());
    unsigned checked = 0;
    std::string skipped;
    for (const Json* image : images) {
        const std::string name = (*image)["image"].asString();
        SCOPED_TRACE(name);
        const std::string path = testsupport::testDataPath(name);
        std::shared_ptr<Device::BlockDevice> device;
        try {
            unsigned type = Device::BlockDevice::ImageType(path.c_str(), 0);
            device = Device::BlockDevice::Open(path.c_str(), File::ReadOnly, type);
        } catch (const Pellix::Exception& e) {
            device.reset();
        }
        // Nibble and WOZ captures need a decoder that this build may not have: without it
        // they either do not open or open as plain blocks of another size.
        const std::string container = (*image)["container"].asString();
        const bool capture = container == "nib" || container == "woz";
        if (!device || (capture && device->blocks() != (*image)["nib_decoded_blocks"].asInt())) {
            if (!capture)
                ADD_FAILURE() << "cannot open the container";
            skipped += " " + name;
            continue;
        }
        if (!image->has("dos_volumes")) {
            checkAgainstManifest(*image, device);
            ++checked;
            continue;
        }
        for (const Json& volume : (*image)["dos_volumes"].items()) {
            SCOPED_TRACE("volume " + std::to_string(volume["dos_volume"].asInt()));
            checkAgainstManifest(volume, volumeDevice(volume, device, container == "do"));
            ++checked;
        }
    }
    if (!skipped.empty())
        std::printf("containers that do not open on this build, skipped:%s\n", skipped.c_str());
    EXPECT_GT(checked, 0u);
}
