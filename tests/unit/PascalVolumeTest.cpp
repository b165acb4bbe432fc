#include "Device/ProDOSOrderDiskImage.h"
#include "Pascal/Date.h"
#include "Pascal/FileEntry.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Exception.h"
#include "support/MemoryDevice.h"
#include "support/TestData.h"
#include "tools/lib/PascalBuilder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <string>

using Pascal::Date;
using Pascal::FileEntry;
using Pascal::VolumeEntry;
using testsupport::MemoryDevice;
using Tools::PascalBuilder;

namespace {

// Read-only by default, which suits tests that just inspect a volume; the tests that rewrite
// entries open their device themselves.
std::shared_ptr<VolumeEntry> load(const PascalBuilder& b, bool readOnly = true) {
    return VolumeEntry::Open(MemoryDevice::Make(b.build(), readOnly));
}

// Gives the Unix time of local noon on a calendar date. struct tm counts years from 1900 and
// months from 0, and tm_isdst = -1 leaves it to mktime to find out whether daylight saving applies
// on that day.
long localNoon(int year, int month, int day) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return static_cast<long>(std::mktime(&tm));
}

} // namespace

TEST(PascalDate, PackUnpackAndUnixTime) {
    // The packed form holds the year in bits 9 to 15, the day in bits 4 to 8 and the month in bits
    // 0 to 3. So 0x3053 splits into 24, 5 and 3, which is 5 March 2024. Two-digit years up to 39
    // belong to the 2000s and those from 40 on to the 1900s; the rows for 39 and 40 fix that
    // boundary.
    struct Case {
        unsigned packed;
        unsigned year, month, day;
        int calendarYear; // 0: no date
    } cases[] = {
        {0x0000, 0, 0, 0, 0},
        {0x3003, 24, 3, 0, 0}, // a month without a day is no date
        {0x3053, 24, 3, 5, 2024},
        {(39u << 9) | (31u << 4) | 12u, 39, 12, 31, 2039},
        {(40u << 9) | (1u << 4) | 1u, 40, 1, 1, 1940},
        {(99u << 9) | (15u << 4) | 7u, 99, 7, 15, 1999},
        {0xA09B, 80, 11, 9, 1980},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packed);
        Date d(c.packed);
        EXPECT_EQ(d.year(), c.year);
        EXPECT_EQ(d.month(), c.month);
        EXPECT_EQ(d.day(), c.day);
        // Packing the three parts must give back the same 16 bits, even for values that are no
        // real date.
        EXPECT_EQ(static_cast<uint16_t>(Date(c.year, c.month, c.day)), c.packed);
        long expected = c.calendarYear ? localNoon(c.calendarYear, c.month, c.day) : -1;
        EXPECT_EQ(static_cast<long>(d), expected);
    }
    EXPECT_EQ(static_cast<long>(Date()), -1);

    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    Date today = Date::Today();
    // tm_year counts from 1900, so 2024 is 124 there, and the remainder by 100 gives the stored
    // 24.
    EXPECT_EQ(today.year(), unsigned(tm.tm_year % 100));
    EXPECT_EQ(today.month(), unsigned(tm.tm_mon + 1));
    EXPECT_EQ(today.day(), unsigned(tm.tm_mday));
}

TEST(PascalNames, Validation) {
    // ValidName returns the length of an accepted name and 0 for a refused one. Files allow 15
    // characters and volumes 7. The characters $ , = ? are refused just in file names and the
    // colon just in volume names, while spaces, control characters, 0x7F and bytes with the high
    // bit set fail for both.
    struct Case {
        const char* name;
        unsigned asFile, asVolume;
    } cases[] = {
        {"HELLO.TEXT", 10, 0},
        {"A$B", 0, 3},
        {"A,B", 0, 3},
        {"A=B", 0, 3},
        {"A?B", 0, 3},
        {"VOL:X", 5, 0},
        {"VOL:", 4, 0},
        {"hello", 5, 5},
        {"ABCDEFG", 7, 7},
        {"ABCDEFGH", 8, 0},
        {"ABCDEFGHIJKLMNO", 15, 0},
        {"ABCDEFGHIJKLMNOP", 0, 0},
        {"A B", 0, 0},
        {"A\tB", 0, 0},
        {"A\x7F", 0, 0},
        {"\xC1", 0, 0},
        {"!~", 2, 2},
        {"", 0, 0},
        {nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(FileEntry::ValidName(c.name), c.asFile);
        EXPECT_EQ(VolumeEntry::ValidName(c.name), c.asVolume);
    }
}

TEST(PascalFileEntry, CreateAndSetName) {
    auto f = FileEntry::Create("hello", 5);
    EXPECT_STREQ(f->name(), "HELLO");
    EXPECT_EQ(f->fileKind(), 5u);
    EXPECT_EQ(f->inode(), 0u);
    Date today = Date::Today();
    EXPECT_EQ(static_cast<uint16_t>(f->modification()), static_cast<uint16_t>(today));
    for (const char* bad : {"", "A B", "A$", "ABCDEFGHIJKLMNOP"}) {
        try {
            FileEntry::Create(bad, 0);
            ADD_FAILURE() << bad;
        } catch (const Pellix::Exception& e) {
            EXPECT_STREQ(e.what(), "FileEntry::FileEntry: Invalid file name.");
        }
    }

    auto g = FileEntry::Create("LONGNAME.TEXT", 3);
    g->setName("b.text");
    EXPECT_STREQ(g->name(), "B.TEXT");
    EXPECT_EQ(g->nameLength(), 6u);
    for (size_t i = 6; i < 16; ++i)
        EXPECT_EQ(g->name()[i], 0) << i;
    try {
        g->setName("bad name");
        ADD_FAILURE();
    } catch (const Pellix::POSIXException& e) {
        EXPECT_EQ(e.error(), EINVAL);
        EXPECT_STREQ(e.what(), "FileEntry::setName: Invalid file name.");
    }
    EXPECT_STREQ(g->name(), "B.TEXT");
}

TEST(PascalFileEntry, RecordRoundTrip) {
    // Numbers in the record are little-endian: bytes 0-1 are the first block (6), 2-3 the last
    // block (10), byte 4 the kind, 5 the status, 6 the name length, 7 to 21 the name, 22-23
    // lastByte and 24-25 the date. 0x2C, 0x01 therefore reads as 0x012C, or 300.
    uint8_t record[26] = {0x06, 0x00, 0x0A, 0x00, 0x83, 0xFF, 5, 'H', 'E', 'L', 'L', 'O'};
    record[22] = 0x2C; // lastByte 300
    record[23] = 0x01;
    record[24] = 0x53; // 0x3053
    record[25] = 0x30;
    auto f = FileEntry::Open(record);
    EXPECT_EQ(f->firstBlock(), 6u);
    EXPECT_EQ(f->lastBlock(), 10u);
    EXPECT_EQ(f->fileKind(), 0x83u);
    EXPECT_EQ(f->status(), 1u);
    EXPECT_STREQ(f->name(), "HELLO");
    EXPECT_EQ(f->lastByte(), 300u);
    EXPECT_EQ(f->modification().year(), 24u);
    uint8_t out[26];
    // The filler makes a byte that writeDirectoryEntry skips show up in the comparison, including
    // the unused end of the name field, which must be written as zeros.
    std::memset(out, 0xEE, sizeof out);
    LittleEndian::IOBuffer io(out, sizeof out);
    f->writeDirectoryEntry(&io);
    EXPECT_EQ(io.offset(), 26u);
    record[5] = 1; // only bit 0 of the status byte survives
    EXPECT_EQ(std::memcmp(out, record, 26), 0);

    // A damaged name length never reads or keeps more than the 15 characters of the record.
    uint8_t damaged[26] = {};
    damaged[6] = 200;
    // The Z bytes run on past the name field to the end of the record, so reading even one
    // character too many would give a longer name instead of stopping at a zero.
    std::memset(damaged + 7, 'Z', 19);
    auto d = FileEntry::Open(damaged);
    EXPECT_EQ(d->nameLength(), 15u);
    EXPECT_EQ(std::string(d->name()), std::string(15, 'Z'));
}

TEST(PascalVolume, LoadsHeaderAndFiles) {
    PascalBuilder b("MYVOL", 280);
    b.lastBoot(0x3053);
    b.addFile("SYSTEM.A", 5, std::string(1000, 'a'), 0xA09B);
    b.addText("NOTES.TEXT", "hello\n");
    auto& empty = b.addFile("EMPTY", 2, "");
    empty.firstBlock = 12; // [12, 12)
    empty.lastBlock = 12;
    auto v = load(b);
    EXPECT_STREQ(v->name(), "MYVOL");
    EXPECT_EQ(v->volumeBlocks(), 280u);
    EXPECT_EQ(v->fileCount(), 3u);
    EXPECT_EQ(v->inode(), 1u);
    EXPECT_EQ(v->blocks(), 6u);
    // The directory starts at block 2, and 2 * 512 = 1024. The volume header is its first 26-byte
    // record, so file i sits at 1024 + 26 * (i + 1); inodes follow the same order, 1 for the
    // volume and i + 2 for the files.
    EXPECT_EQ(v->entryAddress(), 1024u);
    EXPECT_EQ(v->lastBoot().day(), 5u);
    EXPECT_TRUE(v->readOnly());
    for (unsigned i = 0; i < 3; ++i) {
        auto f = v->fileAtIndex(i);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->inode(), i + 2);
        EXPECT_EQ(f->entryAddress(), 1024 + 26 * (i + 1));
        EXPECT_EQ(f->parent().lock(), v);
    }
    EXPECT_FALSE(v->fileAtIndex(3));
    EXPECT_EQ(v->fileAtIndex(0)->fileSize(), 1000u);
    // A text file reports the length of its decoded text, here the 6 bytes of "hello" and its
    // newline, not the size of its stored pages.
    EXPECT_EQ(v->fileAtIndex(1)->fileSize(), 6u);
    EXPECT_EQ(v->fileAtIndex(2)->fileSize(), 0u);
    // Lookup ignores case and returns the same object as access by index. The whole name has to
    // match, so "NOTES" finds nothing.
    EXPECT_EQ(v->fileByName("notes.text"), v->fileAtIndex(1));
    EXPECT_FALSE(v->fileByName("NOTES"));
    EXPECT_FALSE(v->fileByName(nullptr));
}

TEST(PascalVolume, DuplicateNamesFindTheFirst) {
    PascalBuilder b("V", 280);
    // The two names differ only in case, so both match the lookup; their different sizes tell
    // which entry was returned.
    b.addFile("SAME", 2, "1");
    b.addFile("same", 2, "22");
    auto v = load(b);
    EXPECT_EQ(v->fileByName("Same")->fileSize(), 1u);
}

TEST(PascalVolume, LayoutErrors) {
    using Change = std::function<void(PascalBuilder&)>;
    struct Case {
        const char* name;
        Change change;
        int code; // 0: loads
    } cases[] = {
        {"empty volume", [](PascalBuilder&) {}, 0},
        {"volume name of 7", [](PascalBuilder& b) { b.headerNameLength = 7; }, 0},
        {"volume name of 8", [](PascalBuilder& b) { b.headerNameLength = 8; }, EIO},
        {"empty run", [](PascalBuilder& b) { b.addFile("E", 2, "").lastBlock = 6; }, 0},
        {"run inside the directory",
         [](PascalBuilder& b) { b.addFile("A", 2, "x").firstBlock = 5; }, EIO},
        {"overlapping runs",
         [](PascalBuilder& b) {
             b.addFile("A", 2, std::string(4 * 512, 'a'));
             b.addFile("B", 2, std::string(3 * 512, 'b')).firstBlock = 9;
         },
         EIO},
        {"run past the end", [](PascalBuilder& b) { b.addFile("A", 2, "x").lastBlock = 281; }, EIO},
        {"run ending at the end", [](PascalBuilder& b) { b.addFile("A", 2, "x").lastBlock = 280; },
         0},
        {"run starting at the end",
         [](PascalBuilder& b) {
             auto& f = b.addFile("A", 2, "");
             f.firstBlock = 280;
             f.lastBlock = 280;
         },
         EIO},
        {"reversed run",
         [](PascalBuilder& b) {
             auto& f = b.addFile("A", 2, "");
             f.firstBlock = 10;
             f.lastBlock = 8;
         },
         EIO},
        {"out of order",
         [](PascalBuilder& b) {
             b.addFile("A", 2, "x").firstBlock = 20;
             b.addFile("B", 2, "x").firstBlock = 10;
         },
         EIO},
        {"directory end 0", [](PascalBuilder& b) { b.headerLastBlock = 0; }, EIO},
        {"directory end 1", [](PascalBuilder& b) { b.headerLastBlock = 1; }, EIO},
        {"directory end 2, one file",
         [](PascalBuilder& b) {
             b.headerLastBlock = 2;
             b.addFile("A", 2, "x").firstBlock = 6;
         },
         0},
        {"directory end past the device", [](PascalBuilder& b) { b.headerLastBlock = 281; }, EIO},
        {"directory end 65535", [](PascalBuilder& b) { b.headerLastBlock = 65535; }, EIO},
        {"directory end at the device's end", [](PascalBuilder& b) { b.headerLastBlock = 280; }, 0},
        {"77 files",
         [](PascalBuilder& b) {
             for (int i = 0; i < 77; ++i)
                 b.addFile("F" + std::to_string(i), 2, "x");
         },
         0},
        {"78 files in four blocks", [](PascalBuilder& b) { b.headerFileCount = 78; }, EIO},
        {"file count 65535", [](PascalBuilder& b) { b.headerFileCount = 65535; }, EIO},
        {"18 files in block 2 alone",
         [](PascalBuilder& b) {
             b.headerLastBlock = 3;
             for (int i = 0; i < 18; ++i)
                 b.addFile("F" + std::to_string(i), 2, "x");
         },
         0},
        {"19 files in block 2 alone",
         [](PascalBuilder& b) {
             b.headerLastBlock = 3;
             b.headerFileCount = 19;
         },
         EIO},
        {"file count matching a larger region",
         [](PascalBuilder& b) {
             b.headerLastBlock = 10;
             for (int i = 0; i < 100; ++i)
                 b.addFile("F" + std::to_string(i), 2, "x");
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PascalBuilder b("V", 280);
        c.change(b);
        try {
            auto v = load(b);
            EXPECT_EQ(c.code, 0) << "loaded";
            EXPECT_EQ(v->fileCount(), b.files().size());
        } catch (const Pellix::POSIXException& e) {
            EXPECT_EQ(e.error(), c.code) << e.what();
        }
    }
}

TEST(PascalVolume, FileEntryErrorMessage) {
    PascalBuilder b("V", 280);
    b.addFile("A", 2, "x").lastBlock = 281;
    try {
        load(b);
        ADD_FAILURE();
    } catch (const Pellix::POSIXException& e) {
        EXPECT_STREQ(e.what(), "VolumeEntry::VolumeEntry: its file entry 1 (blocks 6 to 281) lies "
                               "outside the volume or before the entry ahead of it");
        EXPECT_EQ(e.error(), EIO);
    }
}

TEST(PascalVolume, TooShortDeviceFailsWithTheDeviceError) {
    PascalBuilder b("V", 280);
    std::vector<uint8_t> bytes = b.build();
    // Two blocks end just where the directory would begin, so opening cannot read even the volume
    // header.
    bytes.resize(2 * 512);
    EXPECT_THROW(VolumeEntry::Open(MemoryDevice::Make(bytes)), Pellix::Exception);
}

TEST(PascalVolume, FreeSpaceAndRoomToGrow) {
    struct Run {
        unsigned first, last;
    };
    // freeAll counts every gap, freeEnd just the one after the last file, and largest is the
    // longest single gap. For runs [6, 10) and [20, 25) the gaps are 10 and 255 blocks, giving
    // 265, 255 and 255. maxFileSize reaches from a file's first block to the next file's start or
    // the volume's end: (20 - 6) * 512 = 7168 and (280 - 20) * 512 = 133120.
    struct Case {
        std::vector<Run> runs;
        unsigned freeAll, freeEnd, largest;
        std::vector<unsigned> maxFileSize;
    } cases[] = {
        {{}, 274, 274, 274, {}},
        {{{6, 10}, {20, 25}}, 265, 255, 255, {7168, 133120}},
        {{{6, 10}, {100, 250}}, 120, 30, 90, {94 * 512, 180 * 512}},
        {{{10, 280}}, 4, 0, 4, {270 * 512}},
        {{{6, 6}, {6, 7}}, 273, 273, 273, {0, 274 * 512}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runs.size());
        PascalBuilder b("V", 280);
        for (size_t i = 0; i < c.runs.size(); ++i) {
            auto& f = b.addFile("F" + std::to_string(i), 2, "");
            f.firstBlock = c.runs[i].first;
            f.lastBlock = c.runs[i].last;
            f.lastByte = 512;
        }
        auto v = load(b);
        EXPECT_EQ(v->freeBlocks(true), c.freeAll);
        EXPECT_EQ(v->freeBlocks(false), c.freeEnd);
        EXPECT_EQ(v->maxContiguousBlocks(), c.largest);
        for (size_t i = 0; i < c.maxFileSize.size(); ++i)
            EXPECT_EQ(v->fileAtIndex(unsigned(i))->maxFileSize(), c.maxFileSize[i]) << i;
    }
    // A header whose directory reaches past the volume's end leaves nothing free.
    PascalBuilder b("V", 280);
    // The directory still ends at block 6, beyond the 4 blocks claimed here. The volume loads all
    // the same, and the unsigned counts must come out as 0 rather than wrap around from 4 - 6.
    b.headerVolumeBlocks = 4;
    auto v = load(b);
    EXPECT_EQ(v->freeBlocks(true), 0u);
    EXPECT_EQ(v->freeBlocks(false), 0u);
    EXPECT_EQ(v->maxContiguousBlocks(), 0u);
}

// Rewriting one record changes exactly its 26 bytes, also when it straddles two blocks; the
// volume header is rewritten clean.
TEST(PascalVolume, WriteEntryTouchesOnlyItsRecord) {
    for (bool mapped : {true, false}) {
        SCOPED_TRACE(mapped ? "mapped cache" : "hashed cache");
        PascalBuilder b("V", 280);
        for (int i = 0; i < 20; ++i)
            b.addFile("F" + std::to_string(i), 2, "x");
        b.pokes.push_back({5, 0x77});  // header byte 5
        b.pokes.push_back({24, 0x55}); // header reserved bytes
        std::vector<uint8_t> before = b.build();
        testsupport::TempDir dir;
        std::string path = dir.file("v.po");
        std::shared_ptr<Device::BlockDevice> device;
        std::shared_ptr<MemoryDevice> memory;
        if (mapped) {
            testsupport::writeFile(path, before.data(), before.size());
            device = Device::BlockDevice::Open(path.c_str(), File::ReadWrite,
                                               Device::kImageTypeProDOSOrder);
        } else {
            memory = MemoryDevice::Make(before, false);
            device = memory;
        }
        auto v = VolumeEntry::Open(device);
        auto bytesNow = [&]() -> std::vector<uint8_t> {
            v->sync();
            if (memory)
                return memory->bytes();
            std::string s = testsupport::readFile(path);
            return std::vector<uint8_t>(s.begin(), s.end());
        };
        struct Case {
            unsigned index;
            unsigned from, to; // changed byte range, inclusive
        } cases[] = {{0, 1050, 1075}, {18, 1518, 1543}};
        for (const Case& c : cases) {
            std::vector<uint8_t> old = bytesNow();
            auto f = v->fileAtIndex(c.index);
            f->setName("ZZZZZZZZZZZZZZZ");
            f->setFileKind(8);
            std::vector<uint8_t> now = bytesNow();
            size_t first = now.size(), last = 0;
            for (size_t i = 0; i < now.size(); ++i)
                if (now[i] != old[i]) {
                    first = std::min(first, i);
                    last = i;
                }
            EXPECT_GE(first, c.from);
            EXPECT_LE(last, c.to);
            EXPECT_EQ(now[c.from + 4], 8);
            EXPECT_EQ(now[c.from + 6], 15);
            EXPECT_EQ(now[c.to - 4], 'Z');
        }
        EXPECT_EQ(v->fileAtIndex(18)->fileSize(), 1u);
        v->writeEntry();
        std::vector<uint8_t> now = bytesNow();
        EXPECT_EQ(now[1024 + 5], 0);
        EXPECT_EQ(now[1024 + 24], 0);
        EXPECT_EQ(now[1024 + 16], 20);
        EXPECT_EQ(std::memcmp(&now[1024], &before[1024], 5), 0);
    }
}

TEST(PascalVolume, ReadOnlyVolumeRefusesChanges) {
    PascalBuilder b("V", 280);
    b.addFile("A", 2, "x");
    auto device = MemoryDevice::Make(b.build(), true);
    auto v = VolumeEntry::Open(device);
    auto f = v->fileAtIndex(0);
    try {
        f->setFileKind(3);
        ADD_FAILURE();
    } catch (const Pellix::POSIXException& e) {
        EXPECT_EQ(e.error(), EROFS);
    }
    // The refused change must not stick in memory either, or the entry would disagree with the
    // disk.
    EXPECT_EQ(f->fileKind(), 2u);
    EXPECT_THROW(v->writeEntry(), Pellix::POSIXException);
    // Building again from the same description yields the original image, so this shows that
    // neither refused call reached the device.
    EXPECT_EQ(device->bytes(), b.build());
}
