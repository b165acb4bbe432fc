#include "Device/BlockDevice.h"
#include "Pascal/Date.h"
#include "Pascal/FileEntry.h"
#include "Pascal/TextWriter.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Exception.h"
#include "support/MemoryDevice.h"
#include "support/Thrown.h"
#include "support/TestData.h"
#include "tools/lib/PascalBuilder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

using Pascal::FileEntry;
using Pascal::VolumeEntry;
using testsupport::MemoryDevice;
using testsupport::errnoOf;
using Tools::PascalBuilder;

namespace {

// Every block of a test volume tells where it came from: block b holds "B<b>" repeated.
std::string marked(unsigned first, unsigned count) {
    std::string s;
    for (unsigned b = first; b < first + count; ++b) {
        std::string block;
        while (block.size() < 512)
            block += "B" + std::to_string(b) + ";";
        block.resize(512);
        s += block;
    }
    return s;
}

std::string readAll(FileEntry& f) {
    std::string out(f.fileSize(), '\0');
    EXPECT_EQ(f.read(reinterpret_cast<uint8_t*>(out.data()), static_cast<unsigned>(out.size()), 0),
              out.size());
    return out;
}

std::string blockBytes(const std::vector<uint8_t>& image, unsigned first, unsigned count) {
    return std::string(image.begin() + first * 512, image.begin() + (first + count) * 512);
}

std::string record(const std::vector<uint8_t>& image, unsigned entry) {
    return std::string(image.begin() + 1024 + 26 * entry, image.begin() + 1024 + 26 * (entry + 1));
}

struct FileRun {
    std::string name;
    unsigned first, last;
};

// The files of a volume as runs, in directory order, with the entry addresses checked.
std::vector<FileRun> runs(const VolumeEntry& v) {
    std::vector<FileRun> out;
    for (unsigned i = 0; i < v.fileCount(); ++i) {
        auto f = v.fileAtIndex(i);
        EXPECT_EQ(f->entryAddress(), 1024 + 26 * (i + 1)) << f->name();
        out.push_back({f->name(), f->firstBlock(), f->lastBlock()});
    }
    return out;
}

bool operator==(const FileRun& a, const FileRun& b) {
    return a.name == b.name && a.first == b.first && a.last == b.last;
}

std::ostream& operator<<(std::ostream& os, const FileRun& r) {
    return os << r.name << "[" << r.first << "," << r.last << ")";
}

// A writable volume in memory. reopen() loads a second volume over the same bytes while the
// first is still alive, so it shows only what the operations themselves synced to the device.
struct Disk {
    explicit Disk(const PascalBuilder& b, bool readOnly = false)
        : device(MemoryDevice::Make(b.build(), readOnly)), volume(VolumeEntry::Open(device)) {}
    void reopen() { volume = VolumeEntry::Open(device); }
    std::shared_ptr<FileEntry> file(const char* name) { return volume->fileByName(name); }
    std::vector<uint8_t> bytes() const { return device->bytes(); }

    std::shared_ptr<MemoryDevice> device;
    std::shared_ptr<VolumeEntry> volume;
};

// Files at [6, 10) and [20, 30) of a 280-block volume whose every block is marked.
PascalBuilder twoFiles(unsigned blocks = 280) {
    PascalBuilder b("WORK", blocks);
    b.addFile("FIRST", 2, marked(6, 4));
    b.addFile("SECOND", 5, marked(20, 10)).gapBefore = 10;
    return b;
}

unsigned usedBlocks(const VolumeEntry& v) {
    unsigned used = 0;
    for (unsigned i = 0; i < v.fileCount(); ++i)
        used += v.fileAtIndex(i)->blocks();
    return used;
}

} // namespace

TEST(PascalNewVolume, WritesAnEmptyDirectory) {
    std::vector<uint8_t> image(280 * 512, 0xEE);
    auto device = MemoryDevice::Make(image, false);
    auto v = VolumeEntry::Create(device, "blank");
    EXPECT_STREQ(v->name(), "BLANK");
    EXPECT_EQ(v->fileCount(), 0u);

    // Written through to the device by the constructor itself.
    const std::vector<uint8_t>& now = device->bytes();
    uint16_t today = Pascal::Date::Today();
    const uint8_t header[26] = {0,
                                0,
                                6,
                                0,
                                0,
                                0,
                                5,
                                'B',
                                'L',
                                'A',
                                'N',
                                'K',
                                0,
                                0,
                                0x18,
                                0x01,
                                0,
                                0,
                                0,
                                0,
                                uint8_t(today & 0xFF),
                                uint8_t(today >> 8),
                                0,
                                0,
                                0,
                                0};
    EXPECT_EQ(std::memcmp(&now[1024], header, 26), 0);
    EXPECT_EQ(blockBytes(now, 2, 4),
              std::string(header, header + 26) + std::string(2048 - 26, '\0'));
    EXPECT_EQ(blockBytes(now, 0, 2), blockBytes(image, 0, 2));
    EXPECT_EQ(blockBytes(now, 6, 274), blockBytes(image, 6, 274));

    auto again = VolumeEntry::Open(device);
    EXPECT_STREQ(again->name(), "BLANK");
    EXPECT_EQ(again->volumeBlocks(), 280u);
    EXPECT_EQ(again->lastBlock(), 6u);
    EXPECT_EQ(again->fileCount(), 0u);
    EXPECT_EQ(again->freeBlocks(true), 274u);
    EXPECT_EQ(uint16_t(again->lastBoot()), today);
}

TEST(PascalNewVolume, SizesNamesAndRefusals) {
    // A device larger than the 16-bit size field: a sparse image file, so nothing is allocated.
    testsupport::TempDir dir;
    std::string path = dir.file("big.po");
    {
        int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(100000) * 512), 0);
        ::close(fd);
    }
    {
        auto device =
            Device::BlockDevice::Open(path.c_str(), File::ReadWrite, Device::kImageTypeProDOSOrder);
        VolumeEntry::Create(device, "BIG");
    }
    auto big = VolumeEntry::Open(
        Device::BlockDevice::Open(path.c_str(), File::ReadOnly, Device::kImageTypeProDOSOrder));
    EXPECT_EQ(big->volumeBlocks(), 65535u);
    EXPECT_EQ(big->freeBlocks(true), 65529u);

    auto six = VolumeEntry::Create(MemoryDevice::Make(std::vector<uint8_t>(6 * 512), false), "S");
    EXPECT_EQ(six->volumeBlocks(), 6u);

    struct Case {
        unsigned blocks;
        const char* name;
        bool readOnly;
        const char* message;
        int code;
    } cases[] = {
        {5, "SMALL", false, "VolumeEntry::VolumeEntry: device too small.", ENOSPC},
        {280, "TOOLONG8", false, "VolumeEntry::VolumeEntry: Invalid volume name.", EINVAL},
        {280, "A:B", false, "VolumeEntry::VolumeEntry: Invalid volume name.", EINVAL},
        {280, "", false, "VolumeEntry::VolumeEntry: Invalid volume name.", EINVAL},
        {280, nullptr, false, "VolumeEntry::VolumeEntry: Invalid volume name.", EINVAL},
        {280, "RO", true, "VolumeEntry::VolumeEntry: Read-only device.", EROFS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<uint8_t> image(c.blocks * 512, 0x5A);
        auto device = MemoryDevice::Make(image, c.readOnly);
        try {
            VolumeEntry::Create(device, c.name);
            ADD_FAILURE() << "no exception";
        } catch (const Pellix::Exception& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.error(), c.code);
        }
        EXPECT_EQ(device->bytes(), image);
    }
}

// First fit: the gap after the first file takes a file that needs 4 blocks; one that needs
// 20 goes after the last file. The directory is renumbered and every room to grow adjusted.
TEST(PascalCreate, InAGapAndAfterTheLastFile) {
    Disk d(twoFiles());
    std::string second = record(d.bytes(), 2);
    auto gap = d.volume->create("new.gap", 4);
    ASSERT_TRUE(gap);
    EXPECT_STREQ(gap->name(), "NEW.GAP");
    EXPECT_EQ(gap->inode(), 4u); // after the loaded 2 and 3
    EXPECT_EQ(gap->maxFileSize(), 5120u);
    EXPECT_EQ(d.file("FIRST")->maxFileSize(), 2048u);
    EXPECT_EQ(d.file("SECOND")->entryAddress(), 1102u);

    d.reopen();
    EXPECT_EQ(runs(*d.volume),
              (std::vector<FileRun>{{"FIRST", 6, 10}, {"NEW.GAP", 10, 11}, {"SECOND", 20, 30}}));
    EXPECT_EQ(record(d.bytes(), 3), second); // moved one slot down, byte for byte
    std::vector<uint8_t> image = d.bytes();
    EXPECT_EQ(image[1024 + 16], 3);
    const uint8_t fresh[] = {10, 0, 11, 0, 0, 0, 7, 'N', 'E', 'W', '.', 'G', 'A', 'P'};
    EXPECT_EQ(std::memcmp(&image[1024 + 52], fresh, sizeof fresh), 0);
    EXPECT_EQ(image[1024 + 52 + 22], 0); // lastByte 0
    EXPECT_EQ(d.file("NEW.GAP")->fileSize(), 0u);
    EXPECT_EQ(d.file("NEW.GAP")->maxFileSize(), 5120u);
    EXPECT_EQ(d.file("FIRST")->maxFileSize(), 2048u);
    EXPECT_EQ(readAll(*d.file("FIRST")), marked(6, 4));
    EXPECT_EQ(readAll(*d.file("SECOND")), marked(20, 10));

    auto end = d.volume->create("AT.END", 20);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->maxFileSize(), 250u * 512);
    EXPECT_EQ(d.file("SECOND")->maxFileSize(), 10u * 512);
    d.reopen();
    EXPECT_EQ(runs(*d.volume),
              (std::vector<FileRun>{
                  {"FIRST", 6, 10}, {"NEW.GAP", 10, 11}, {"SECOND", 20, 30}, {"AT.END", 30, 31}}));
    EXPECT_EQ(d.bytes()[1024 + 16], 4);
    EXPECT_EQ(record(d.bytes(), 5), std::string(26, '\0'));
    EXPECT_EQ(d.volume->freeBlocks(true) + usedBlocks(*d.volume) + 6, 280u);

    // A created file can be written up to its room at once.
    auto gapFile = d.file("NEW.GAP");
    std::string fill = marked(100, 10);
    ASSERT_EQ(gapFile->write(reinterpret_cast<const uint8_t*>(fill.data()), 5120, 0), 5120);
    d.volume->sync();
    d.reopen();
    EXPECT_EQ(readAll(*d.file("NEW.GAP")), fill);
    EXPECT_EQ(readAll(*d.file("SECOND")), marked(20, 10));

    // With 19 blocks after the last file a file needing 20 finds no room.
    Disk small(twoFiles(49));
    std::vector<uint8_t> before = small.bytes();
    EXPECT_EQ(errnoOf([&] { small.volume->create("AT.END", 20); }), ENOSPC);
    EXPECT_EQ(small.volume->fileCount(), 2u);
    EXPECT_EQ(small.bytes(), before);
    EXPECT_TRUE(small.volume->create("AT.END", 19));
}

TEST(PascalCreate, Refusals) {
    PascalBuilder b("V", 280);
    b.addFile("hello", 2, "h");
    struct Case {
        const char* name;
        int error;
    } cases[] = {{"HELLO", EEXIST}, {"Hello", EEXIST}, {"A$B", EINVAL},
                 {"", EINVAL},      {nullptr, EINVAL}, {"SIXTEEN.CHARSXXX", ENAMETOOLONG},
                 {"A B", EINVAL}};
    Disk d(b);
    std::vector<uint8_t> before = d.bytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "null");
        EXPECT_EQ(errnoOf([&] { d.volume->create(c.name, 1); }), c.error);
    }
    EXPECT_EQ(d.volume->fileCount(), 1u);
    EXPECT_EQ(d.bytes(), before);

    // 77 files fill the directory: the 78th is refused before its name is looked at.
    PascalBuilder full("V", 280);
    for (int i = 0; i < 77; ++i)
        full.addFile("F" + std::to_string(i), 2, "x");
    Disk f(full);
    EXPECT_EQ(errnoOf([&] { f.volume->create("$bad", 1); }), ENOSPC);
    ASSERT_EQ(f.volume->unlink("F0"), 0);
    EXPECT_TRUE(f.volume->create("LAST", 1));
    f.reopen();
    EXPECT_EQ(f.volume->fileCount(), 77u);
    EXPECT_EQ(f.volume->fileAtIndex(0)->name(), std::string("LAST"));

    // A directory of two blocks holds 38 files; the 39th would land in the first file's block.
    PascalBuilder shortDir("V", 280);
    shortDir.headerLastBlock = 4;
    for (int i = 0; i < 38; ++i)
        shortDir.addFile("S" + std::to_string(i), 2, marked(4 + i, 1));
    Disk s(shortDir);
    EXPECT_EQ(errnoOf([&] { s.volume->create("MORE", 1); }), ENOSPC);
    EXPECT_EQ(readAll(*s.file("S0")), marked(4, 1));

    // No gap anywhere.
    PascalBuilder packed("V", 20);
    packed.addFile("ALL", 2, marked(6, 14));
    Disk p(packed);
    EXPECT_EQ(errnoOf([&] { p.volume->create("NONE", 0); }), ENOSPC);
}

// Removing the middle of three files: the first inherits its room, the third moves up one
// slot and the slot it left is zeroed. An entry still held for the removed file can no longer
// write its record, which would now land on the third file's.
TEST(PascalUnlink, MiddleOfThree) {
    PascalBuilder b("V", 280);
    b.addFile("ONE", 2, marked(6, 2));
    b.addFile("TWO", 2, marked(10, 3)).gapBefore = 2;
    b.addFile("THREE", 2, marked(15, 1)).gapBefore = 2;
    Disk d(b);
    std::string third = record(d.bytes(), 3);
    auto held = d.file("TWO");
    EXPECT_EQ(d.file("ONE")->maxFileSize(), 4u * 512);
    ASSERT_EQ(d.volume->unlink("two"), 0);
    EXPECT_EQ(d.file("ONE")->maxFileSize(), 9u * 512);
    EXPECT_EQ(d.file("THREE")->entryAddress(), 1076u);

    EXPECT_EQ(errnoOf([&] { held->write(reinterpret_cast<const uint8_t*>("x"), 1, 0); }), EROFS);
    EXPECT_EQ(errnoOf([&] { held->truncate(0); }), EROFS);
    held->setFileKind(3); // in memory only
    EXPECT_EQ(record(d.bytes(), 2), third);

    d.reopen();
    EXPECT_EQ(runs(*d.volume), (std::vector<FileRun>{{"ONE", 6, 8}, {"THREE", 15, 16}}));
    EXPECT_EQ(record(d.bytes(), 3), std::string(26, '\0'));
    EXPECT_EQ(d.bytes()[1024 + 16], 2);
    EXPECT_EQ(d.file("ONE")->maxFileSize(), 9u * 512);
    EXPECT_EQ(readAll(*d.file("THREE")), marked(15, 1));
    // The blocks are left as they were, as free space.
    EXPECT_EQ(blockBytes(d.bytes(), 10, 3), marked(10, 3));

    EXPECT_EQ(errnoOf([&] { d.volume->unlink("TWO"); }), ENOENT);
    ASSERT_EQ(d.volume->unlink("ONE"), 0);
    ASSERT_EQ(d.volume->unlink("THREE"), 0);
    d.reopen();
    EXPECT_EQ(d.volume->fileCount(), 0u);
    EXPECT_EQ(blockBytes(d.bytes(), 2, 4).substr(26), std::string(2048 - 26, '\0'));
}

TEST(PascalRename, OntoAnExistingNameAndByCase) {
    PascalBuilder b("V", 280);
    b.addFile("A", 2, marked(6, 1));
    b.addFile("B", 5, marked(7, 2));
    b.addFile("C", 2, marked(9, 1));
    Disk d(b);
    auto replaced = d.file("B");
    ASSERT_EQ(d.volume->rename("a", "b"), 0);
    EXPECT_STREQ(d.file("B")->name(), "B");
    EXPECT_EQ(d.file("B")->fileKind(), 2u);
    EXPECT_EQ(errnoOf([&] { replaced->truncate(0); }), EROFS);
    d.reopen();
    EXPECT_EQ(runs(*d.volume), (std::vector<FileRun>{{"B", 6, 7}, {"C", 9, 10}}));
    EXPECT_EQ(readAll(*d.file("B")), marked(6, 1));
    EXPECT_EQ(d.file("B")->maxFileSize(), 3u * 512);

    ASSERT_EQ(d.volume->rename("c", "c"), 0);
    ASSERT_EQ(d.volume->rename("B", "lower.case"), 0);
    d.reopen();
    EXPECT_EQ(runs(*d.volume), (std::vector<FileRun>{{"LOWER.CASE", 6, 7}, {"C", 9, 10}}));
    // The old name's characters are gone from the record.
    EXPECT_EQ(record(d.bytes(), 1).substr(6, 16), std::string("\x0ALOWER.CASE\0\0\0\0\0", 16));

    struct Case {
        const char* from;
        const char* to;
        int error;
    } cases[] = {{"NONE", "X", ENOENT},
                 {"C", "BAD=NAME", EINVAL},
                 {"C", "", EINVAL},
                 {nullptr, "X", ENOENT},
                 {"C", nullptr, EINVAL}};
    std::vector<uint8_t> before = d.bytes();
    for (const Case& c : cases) {
        EXPECT_EQ(errnoOf([&] { d.volume->rename(c.from, c.to); }), c.error);
    }
    EXPECT_EQ(d.bytes(), before);
}

// A copy onto a target with room rewrites it in place; onto a target too small, the target
// is replaced by a new file where a gap of the source's size exists; a new name finds a gap.
TEST(PascalCopy, InPlaceAndIntoANewGap) {
    PascalBuilder b("V", 280);
    b.addText("SRC.TEXT", "  copied text\nline two\n"); // [6, 10)
    b.addFile("ROOMY", 2, marked(10, 1));               // [10, 11), room up to 16
    b.addFile("TINY", 2, marked(16, 1)).gapBefore = 5;  // [16, 17), room of 1 block
    b.addFile("REST", 2, marked(17, 5));                // [17, 22)
    Disk d(b);
    std::string source = blockBytes(d.bytes(), 6, 4);

    ASSERT_EQ(d.volume->copy("src.text", "roomy"), 0);
    d.reopen();
    auto roomy = d.file("ROOMY");
    EXPECT_EQ(roomy->firstBlock(), 10u);
    EXPECT_EQ(roomy->blocks(), 4u);
    EXPECT_EQ(roomy->fileKind(), 3u);
    EXPECT_EQ(readAll(*roomy), "  copied text\nline two\n");
    EXPECT_EQ(blockBytes(d.bytes(), 10, 4), source);
    EXPECT_EQ(uint16_t(roomy->modification()), uint16_t(Pascal::Date::Today()));

    // TINY cannot take 4 blocks: it goes, and the copy lands in the first gap of 4, which is
    // after REST (the gap TINY leaves is 3 blocks).
    ASSERT_EQ(d.volume->copy("SRC.TEXT", "TINY"), 0);
    d.reopen();
    EXPECT_EQ(runs(*d.volume),
              (std::vector<FileRun>{
                  {"SRC.TEXT", 6, 10}, {"ROOMY", 10, 14}, {"REST", 17, 22}, {"TINY", 22, 26}}));
    EXPECT_EQ(blockBytes(d.bytes(), 22, 4), source);
    EXPECT_EQ(readAll(*d.file("TINY")), "  copied text\nline two\n");
    EXPECT_EQ(readAll(*d.file("REST")), marked(17, 5));

    ASSERT_EQ(d.volume->copy("REST", "NEW"), 0);
    d.reopen();
    EXPECT_EQ(runs(*d.volume).back(), (FileRun{"NEW", 26, 31}));
    EXPECT_EQ(readAll(*d.file("NEW")), marked(17, 5));
    EXPECT_EQ(d.volume->freeBlocks(true) + usedBlocks(*d.volume) + 6, 280u);

    struct Case {
        const char* from;
        const char* to;
        int error;
    } cases[] = {{"NONE", "X", ENOENT}, {"REST", "A?", EINVAL}, {"REST", nullptr, EINVAL}};
    std::vector<uint8_t> before = d.bytes();
    for (const Case& c : cases) {
        EXPECT_EQ(errnoOf([&] { d.volume->copy(c.from, c.to); }), c.error);
    }
    EXPECT_EQ(d.bytes(), before);
}

// Without a gap large enough, a too small target is kept and nothing changes.
TEST(PascalCopy, NoRoomKeepsTheTarget) {
    PascalBuilder b("V", 20);
    b.addFile("BIG", 2, marked(6, 8));
    b.addFile("SMALL", 2, marked(14, 2));
    b.addFile("PAD", 2, marked(18, 1)).gapBefore = 2; // free: [16, 18) and [19, 20)
    Disk d(b);
    std::vector<uint8_t> before = d.bytes();
    for (const char* target : {"SMALL", "NEW"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(errnoOf([&] { d.volume->copy("BIG", target); }), ENOSPC);
        EXPECT_EQ(d.volume->fileCount(), 3u);
        EXPECT_EQ(d.bytes(), before);
    }
    // A small source fits in place.
    ASSERT_EQ(d.volume->copy("PAD", "SMALL"), 0);
    d.reopen();
    EXPECT_EQ(runs(*d.volume),
              (std::vector<FileRun>{{"BIG", 6, 14}, {"SMALL", 14, 15}, {"PAD", 18, 19}}));
    EXPECT_EQ(readAll(*d.file("SMALL")), marked(18, 1));
}

// Files at [6, 10), [12, 15), [20, 21) move to [6, 10), [10, 13), [13, 14). The second file's
// old and new runs overlap, so it goes through the free run [15, 18) first: at every instant
// its entry names one whole copy. Free blocks no copy went through keep their bytes.
TEST(PascalKrunch, MovesOverlappingRunsThroughAThirdPlace) {
    PascalBuilder b("V", 40);
    b.addFile("A", 2, marked(6, 4));
    b.addFile("B", 2, marked(12, 3)).gapBefore = 2;
    b.addFile("C", 5, marked(20, 1)).gapBefore = 5;
    std::vector<uint8_t> image = b.build();
    // Free blocks hold bytes of their own.
    for (unsigned blk : {10u, 11u, 15u, 16u, 17u, 18u, 19u, 21u, 39u}) {
        std::string m = marked(blk, 1);
        std::memcpy(&image[blk * 512], m.data(), 512);
    }
    auto device = MemoryDevice::Make(image, false);
    auto v = VolumeEntry::Open(device);
    auto heldB = v->fileByName("B");
    EXPECT_TRUE(v->canKrunch());
    ASSERT_EQ(v->krunch(), 0);
    EXPECT_FALSE(v->canKrunch());
    EXPECT_EQ(heldB->firstBlock(), 10u);
    EXPECT_EQ(heldB->maxFileSize(), 3u * 512);
    EXPECT_EQ(v->fileByName("C")->maxFileSize(), 27u * 512);
    EXPECT_EQ(v->freeBlocks(true), v->freeBlocks(false));
    EXPECT_EQ(v->freeBlocks(true), 26u);

    auto again = VolumeEntry::Open(device);
    EXPECT_EQ(runs(*again), (std::vector<FileRun>{{"A", 6, 10}, {"B", 10, 13}, {"C", 13, 14}}));
    const std::vector<uint8_t>& now = device->bytes();
    EXPECT_EQ(blockBytes(now, 6, 4), marked(6, 4));
    EXPECT_EQ(blockBytes(now, 10, 3), marked(12, 3));
    EXPECT_EQ(blockBytes(now, 13, 1), marked(20, 1));
    EXPECT_EQ(blockBytes(now, 15, 3), marked(12, 3)); // where B stood between its moves
    EXPECT_EQ(blockBytes(now, 18, 2), marked(18, 2));
    EXPECT_EQ(blockBytes(now, 21, 1), marked(21, 1));
    EXPECT_EQ(blockBytes(now, 39, 1), marked(39, 1));
    // The records changed only in their runs.
    for (unsigned e = 1; e <= 3; ++e)
        EXPECT_EQ(record(now, e).substr(4), record(image, e).substr(4)) << e;
    EXPECT_EQ(again->fileByName("B")->fileSize(), 1536u);

    // A compact volume: nothing to do, nothing written.
    std::vector<uint8_t> compact = device->bytes();
    EXPECT_EQ(again->krunch(), 0);
    again->sync();
    EXPECT_EQ(device->bytes(), compact);

    // No free run holds a third copy: the file whose runs would overlap stays where it is, the
    // files after it still move down to it.
    PascalBuilder tight("V", 24);
    tight.addFile("A", 2, marked(6, 2));
    tight.addFile("B", 2, marked(9, 6)).gapBefore = 1;
    tight.addFile("C", 2, marked(17, 2)).gapBefore = 2;
    Disk t(tight);
    ASSERT_EQ(t.volume->krunch(), 0);
    t.reopen();
    EXPECT_EQ(runs(*t.volume), (std::vector<FileRun>{{"A", 6, 8}, {"B", 9, 15}, {"C", 15, 17}}));
    EXPECT_EQ(readAll(*t.file("B")), marked(9, 6));
    EXPECT_EQ(readAll(*t.file("C")), marked(17, 2));
}

TEST(PascalKrunch, ImpossibleLayoutsAndReadOnlyDevices) {
    // A run past the device's end (the header claims more blocks than the image has) cannot be
    // moved: refused as an impossible layout before anything moves.
    PascalBuilder past("V", 280);
    past.headerVolumeBlocks = 400;
    past.addFile("A", 2, marked(6, 2)).gapBefore = 1;
    auto& far = past.addFile("FAR", 2, "");
    far.firstBlock = 300;
    far.lastBlock = 302;
    Disk p(past);
    std::vector<uint8_t> before = p.bytes();
    EXPECT_TRUE(p.volume->canKrunch());
    EXPECT_EQ(errnoOf([&] { p.volume->krunch(); }), EIO);
    EXPECT_EQ(p.volume->fileByName("A")->firstBlock(), 7u);
    p.volume->sync();
    EXPECT_EQ(p.bytes(), before);

    // Read-only: a volume that needs compacting is refused, on a mapped image too (a write
    // that slipped through would fault); a compact one has nothing to do.
    PascalBuilder gap("V", 280);
    gap.addFile("A", 2, marked(6, 1)).gapBefore = 3;
    std::vector<uint8_t> image = gap.build();
    testsupport::TempDir dir;
    std::string path = dir.file("ro.po");
    testsupport::writeFile(path, image.data(), image.size());
    auto ro = VolumeEntry::Open(
        Device::BlockDevice::Open(path.c_str(), File::ReadOnly, Device::kImageTypeProDOSOrder));
    EXPECT_EQ(errnoOf([&] { ro->krunch(); }), EROFS);
    EXPECT_EQ(ro->fileAtIndex(0)->firstBlock(), 9u);
    const std::function<void()> refused[] = {
        [&] { ro->create("NEW", 1); },
        [&] { ro->unlink("A"); },
        [&] { ro->rename("A", "B"); },
        [&] { ro->copy("A", "B"); },
    };
    for (const auto& op : refused)
        EXPECT_EQ(errnoOf(op), EROFS);
    EXPECT_EQ(ro->fileCount(), 1u);
    ro.reset();
    EXPECT_EQ(testsupport::readFile(path), std::string(image.begin(), image.end()));

    PascalBuilder compact("V", 280);
    compact.addFile("A", 2, "a");
    Disk c(compact, true);
    EXPECT_EQ(c.volume->krunch(), 0);
}

// A header whose directory ends at block 2 leaves no region to rewrite: the changes that would
// rewrite it are refused and nothing is read or written outside the directory array.
TEST(PascalVolumeChanges, DirectoryWithoutARegion) {
    PascalBuilder b("V", 280);
    b.headerLastBlock = 2;
    b.addFile("A", 2, marked(6, 1)).firstBlock = 6;
    b.addFile("B", 2, marked(8, 1)).firstBlock = 8;
    Disk d(b);
    std::vector<uint8_t> before = d.bytes();
    struct Case {
        const char* what;
        std::function<int()> call;
        int error;
    } cases[] = {
        {"unlink", [&] { return d.volume->unlink("A"); }, EIO},
        {"rename", [&] { return d.volume->rename("A", "C"); }, EIO},
        {"copy", [&] { return d.volume->copy("A", "C"); }, EIO},
        {"create", [&] { return d.volume->create("C", 1) ? 0 : -1; }, ENOSPC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errnoOf([&] { c.call(); }), c.error);
    }
    EXPECT_EQ(errnoOf([&] { d.volume->krunch(); }), EIO);
    EXPECT_EQ(d.volume->fileCount(), 2u);
    d.volume->sync();
    EXPECT_EQ(d.bytes(), before);
}

// A file that must grow past the free run after it moves: to the first free run that holds it,
// or, when the free space is only enough in pieces, to where compaction gathers it. Every other
// file reads as before; no room anywhere is ENOSPC with nothing changed.
TEST(PascalMakeRoom, MovesTheFileOrCompactsFirst) {
    PascalBuilder b("V", 60);
    b.addFile("A", 2, marked(6, 2));
    b.addFile("B", 5, marked(8, 2));
    b.addFile("C", 2, marked(20, 2)).gapBefore = 10; // free: [10, 20), [22, 60)
    Disk d(b);
    auto a = d.file("A");
    d.volume->makeRoom(*a, 4 * 512); // a free run after B holds it: A moves there
    d.reopen();
    EXPECT_EQ(runs(*d.volume), (std::vector<FileRun>{{"B", 8, 10}, {"A", 10, 12}, {"C", 20, 22}}));
    EXPECT_EQ(readAll(*d.file("A")), marked(6, 2));
    EXPECT_EQ(readAll(*d.file("B")), marked(8, 2));

    // 50 blocks: no run holds them, the 52 free blocks together do.
    a = d.file("A");
    d.volume->makeRoom(*a, 50 * 512);
    EXPECT_GE(a->maxFileSize(), 50u * 512);
    d.reopen();
    EXPECT_EQ(readAll(*d.file("A")), marked(6, 2));
    EXPECT_EQ(readAll(*d.file("B")), marked(8, 2));
    EXPECT_EQ(readAll(*d.file("C")), marked(20, 2));
    a = d.file("A");
    std::string fill = marked(100, 50);
    ASSERT_EQ(a->write(reinterpret_cast<const uint8_t*>(fill.data()), 50 * 512, 0), 50 * 512);

    std::vector<uint8_t> before = d.bytes();
    EXPECT_EQ(errnoOf([&] { d.volume->makeRoom(*d.file("B"), 20 * 512); }), ENOSPC);
    EXPECT_EQ(d.bytes(), before);
}
