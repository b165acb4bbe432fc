// Decoding of directory entries, headers, extended key blocks and ProDOS dates.

#include "ProDOS/File.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

namespace {

// Packs directory entries of 39 bytes, an extended key block of 512 and date words by hand,
// decodes them and compares the results with values worked out separately. Expected times come
// from local, which goes through mktime, so they follow the machine's time zone just as the
// decoded ones must. Multi-byte values are stored low byte first throughout. Each test fills its
// own buffers and shares no state with the others, so they can run in any order.
time_t local(int year, int month, int day, int hour, int minute) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // With -1, mktime works out for itself whether daylight saving holds on that date. A fixed 0
    // would put summer times, such as 24 June 2022, an hour off in zones that have it.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// An entry with a distinct value in every field.
void fillEntry(unsigned char* e) {
    // The case word at 0x1C stays zero, so its bit 15 is clear and the name decodes in capitals,
    // as stored.
    std::memset(e, 0, 39);
    // High nibble 2 is the storage type, low nibble 5 the name length.
    e[0] = 0x25;
    std::memcpy(e + 1, "HELLOXXXXXXXXXX", 15); // bytes past the length are not the name
    e[0x10] = 0xC9;
    e[0x11] = 0x34, e[0x12] = 0x12;                 // key pointer
    e[0x13] = 0x07, e[0x14] = 0x01;                 // blocks used
    e[0x15] = 0x56, e[0x16] = 0x34, e[0x17] = 0x12; // eof
    // The word is 0x4F9F: year 39 in the top seven bits, month 12 in the next four, day 31 in the
    // low five.
    e[0x18] = 0x9F, e[0x19] = 0x4F;                 // 31 Dec 2039
    // The hour is in the high byte (0x17 is 23) and the minute in the low one (0x3B is 59).
    e[0x1A] = 0x3B, e[0x1B] = 0x17;                 // 23:59
    e[0x1E] = 0xE3;
    e[0x1F] = 0x01, e[0x20] = 0x80; // aux
    e[0x21] = 0x21, e[0x22] = 0x50; // 1 Jan 1940
    e[0x23] = 0x00, e[0x24] = 0x0C; // 12:00
    e[0x25] = 0x05, e[0x26] = 0x00; // header pointer
}

} // namespace

TEST(ProDOSFileEntry, DecodesEveryField) {
    unsigned char e[39];
    fillEntry(e);
    FileEntry f;
    // Load has to replace this with 0, as the last check shows. Without a stale value, a Load that
    // left the member alone could go unnoticed.
    f.address = 77;
    ASSERT_TRUE(f.Load(e));
    EXPECT_EQ(f.storageType, 2u);
    EXPECT_EQ(f.nameLength, 5u);
    EXPECT_STREQ(f.name, "HELLO");
    EXPECT_EQ(f.fileType, 0xC9u);
    EXPECT_EQ(f.keyPointer, 0x1234u);
    EXPECT_EQ(f.blocksUsed, 0x107u);
    EXPECT_EQ(f.eof, 0x123456u);
    EXPECT_EQ(f.creation, local(2039, 12, 31, 23, 59));
    EXPECT_EQ(f.access, 0xE3u);
    EXPECT_EQ(f.auxType, 0x8001u);
    EXPECT_EQ(f.modification, local(1940, 1, 1, 12, 0));
    EXPECT_EQ(f.headerPointer, 5u);
    EXPECT_EQ(f.address, 0u);
}

// Bit 15 turns the case bits on; bits 14 down to 0 then stand for characters one to fifteen, and a
// set bit lowers a letter. 0xC000 reaches only the H, while 0xFFC0 sets bits 14 to 6, nine
// characters, which is all of HELLO.TXT.
TEST(ProDOSFileEntry, AppliesLowerCaseBits) {
    struct Case {
        const char* stored;
        unsigned word;
        const char* expected;
    };
    const Case cases[] = {
        {"HELLO.TXT", 0xC000, "hELLO.TXT"},
        {"HELLO.TXT", 0xFFC0, "hello.txt"},
        {"HELLO.TXT", 0x7FFF, "HELLO.TXT"}, // bit 15 clear: as stored
        {"HELLO.TXT", 0x8000, "HELLO.TXT"},
        {"ABCDEFGHIJKLMNO", 0x8001, "ABCDEFGHIJKLMNo"}, // bit 0 is the fifteenth character
        {"ABCDEFGHIJKLMNO", 0xFFFF, "abcdefghijklmno"},
        {"A.1", 0xFFFF, "a.1"}, // digits and periods have no case
        {"AB", 0xFFFF, "ab"},   // bits past the name are ignored
    };
    for (const Case& c : cases) {
        unsigned char e[39] = {};
        // The length shares this byte with storage type 1 and has to fit in four bits; a name of
        // fifteen characters gives 0x1F.
        e[0] = static_cast<unsigned char>(0x10 | std::strlen(c.stored));
        std::memcpy(e + 1, c.stored, std::strlen(c.stored));
        e[0x1C] = static_cast<unsigned char>(c.word);
        e[0x1D] = static_cast<unsigned char>(c.word >> 8);
        FileEntry f;
        f.Load(e);
        EXPECT_STREQ(f.name, c.expected) << c.stored << " " << std::hex << c.word;
    }
}

TEST(ProDOSVolumeEntry, DecodesTheHeaderAndFallsBackToCreation) {
    unsigned char e[39] = {};
    e[0] = 0xF6;
    std::memcpy(e + 1, "FORKED", 6);
    e[0x12] = 0xD8, e[0x13] = 0x2C, e[0x14] = 0x12, e[0x15] = 0x0C; // 2022-06-24 12:18
    // The word is 0xBE00: bit 15 switches it on, bit 14 is clear so the F stays a capital, and
    // bits 13 to 9 lower the five letters after it. It sits at 0x16 here, not at 0x1C as in a file
    // entry.
    e[0x16] = 0x00, e[0x17] = 0xBE;                                 // "Forked"
    e[0x18] = 0xAE, e[0x19] = 0x2C, e[0x1A] = 0x03, e[0x1B] = 0x0F; // 2022-05-14 15:03
    e[0x1C] = 0x05;                                                 // version: not case bits
    e[0x1E] = 0xC3, e[0x1F] = 0x27, e[0x20] = 0x0D;
    // File count 2, bitmap block 6 and 0x0118, or 280, blocks in total. The high bytes not set
    // here are zero from the initializer.
    e[0x21] = 0x02, e[0x23] = 0x06, e[0x25] = 0x18, e[0x26] = 0x01;
    VolumeEntry v;
    v.Load(e);
    EXPECT_EQ(v.storageType, 0xFu);
    EXPECT_STREQ(v.name, "Forked");
    EXPECT_EQ(v.modification, local(2022, 6, 24, 12, 18));
    EXPECT_EQ(v.creation, local(2022, 5, 14, 15, 3));
    EXPECT_EQ(v.access, 0xC3u);
    EXPECT_EQ(v.entryLength, 0x27u);
    EXPECT_EQ(v.entriesPerBlock, 0x0Du);
    EXPECT_EQ(v.fileCount, 2u);
    EXPECT_EQ(v.bitmapPointer, 6u);
    EXPECT_EQ(v.totalBlocks, 280u);

    // Date and time are both cleared and the same object is loaded again, so the June value of the
    // first Load has to give way to the creation date in May.
    std::memset(e + 0x12, 0, 4); // no modification date
    v.Load(e);
    EXPECT_EQ(v.modification, v.creation);
}

TEST(ProDOSSubdirEntry, DecodesTheHeaderWithoutCaseBits) {
    unsigned char e[39] = {};
    e[0] = 0xE7;
    std::memcpy(e + 1, "SUBDIR1", 7);
    e[0x10] = 0x75;
    // The time word after it stays zero, which decodes as midnight.
    e[0x18] = 0x21, e[0x19] = 0x50; // 1 Jan 1940
    e[0x1C] = 0xFF, e[0x1D] = 0xFF; // case bits here are not applied
    e[0x1E] = 0xC3, e[0x1F] = 0x27, e[0x20] = 0x0D;
    e[0x21] = 0x10, e[0x22] = 0x01; // 272 files
    // These bytes differ in meaning from the volume header's: parent block 0x14, then one byte
    // each for the parent entry's number, 4, and its length, 0x27.
    e[0x23] = 0x14, e[0x24] = 0x00, e[0x25] = 0x04, e[0x26] = 0x27;
    SubdirEntry s;
    s.Load(e);
    EXPECT_EQ(s.storageType, 0xEu);
    EXPECT_STREQ(s.name, "SUBDIR1");
    EXPECT_EQ(s.creation, local(1940, 1, 1, 0, 0));
    EXPECT_EQ(s.access, 0xC3u);
    EXPECT_EQ(s.entryLength, 0x27u);
    EXPECT_EQ(s.entriesPerBlock, 0x0Du);
    EXPECT_EQ(s.fileCount, 0x110u);
    EXPECT_EQ(s.parentPointer, 0x14u);
    EXPECT_EQ(s.parentEntryNumber, 4u);
    EXPECT_EQ(s.parentEntryLength, 0x27u);
}

TEST(ProDOSExtendedEntry, DecodesForksAndFinderRecords) {
    struct Record {
        // The fill byte is repeated over 16 data bytes; with the size and type bytes that makes
        // 18, the size a record must state to be used.
        unsigned char size, type, fill;
    };
    struct Case {
        const char* what;
        Record first, second;
        unsigned char finder, extended; // fill byte expected in each (0: all zero)
    };
    const Case cases[] = {
        {"both records", {18, 1, 0x11}, {18, 2, 0x22}, 0x11, 0x22},
        {"extended only, second empty", {18, 2, 0x22}, {0, 1, 0x33}, 0, 0x22},
        {"wrong size skipped", {17, 1, 0x11}, {18, 2, 0x22}, 0, 0x22},
        {"unknown type ignored", {18, 3, 0x11}, {18, 1, 0x44}, 0x44, 0},
        {"later record of a type wins", {18, 1, 0x11}, {18, 1, 0x55}, 0x55, 0},
        {"no records", {0, 0, 0x11}, {0, 0, 0x22}, 0, 0},
    };
    for (const Case& c : cases) {
        unsigned char b[512];
        // With 0xEE in the unset bytes, a field read at a wrong offset or one byte too wide shows
        // up as a wrong value, where zeros could hide it.
        std::memset(b, 0xEE, sizeof b);
        b[0] = 0xF2; // only the low nibble is the storage type
        // After the type byte come key block 0x0108, 2 blocks used and a three-byte end of file,
        // 0x01020C.
        b[1] = 0x08, b[2] = 0x01, b[3] = 0x02, b[4] = 0x00, b[5] = 0x0C, b[6] = 0x02, b[7] = 0x01;
        b[8] = c.first.size, b[9] = c.first.type;
        std::memset(b + 10, c.first.fill, 16);
        // The second record sits at 8 + 18 = 26 whatever size the first one states. In the case
        // with size 17 it must still be found here, so a decoder that stepped on by the size byte
        // would miss it.
        b[26] = c.second.size, b[27] = c.second.type;
        std::memset(b + 28, c.second.fill, 16);
        // The resource fork is described in the same layout, starting at the second half of the
        // block.
        b[256] = 0x03, b[257] = 0x10, b[258] = 0x00, b[259] = 0x04, b[260] = 0x00;
        b[261] = 0x0E, b[262] = 0x00, b[263] = 0x02;
        ExtendedEntry x;
        x.Load(b);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(x.dataStorageType, 2u);
        EXPECT_EQ(x.dataKeyPointer, 0x108u);
        EXPECT_EQ(x.dataBlocksUsed, 2u);
        EXPECT_EQ(x.dataEof, 0x01020Cu);
        EXPECT_EQ(x.resourceStorageType, 3u);
        EXPECT_EQ(x.resourceKeyPointer, 0x10u);
        EXPECT_EQ(x.resourceBlocksUsed, 4u);
        EXPECT_EQ(x.resourceEof, 0x02000Eu);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(x.finderInfo[i], c.finder);
            EXPECT_EQ(x.extendedFinderInfo[i], c.extended);
        }
    }
}

// Stored years 0 to 39 count from 2000 and 40 to 127 from 1900, so 99 is 1999 and 127 is 2027. The
// year 2000 thus has two stored forms, 0 and 100, and both have to decode.
TEST(ProDOSDateTime, DecodesStoredWords) {
    struct Case {
        unsigned date, time;
        unsigned year, month, day, hour, minute;
    };
    const Case cases[] = {
        {0x4F9F, 0x173B, 2039, 12, 31, 23, 59}, // stored year 39
        {0x5021, 0x0000, 1940, 1, 1, 0, 0},     // stored year 40
        {99 << 9 | 12 << 5 | 31, 0x0C1E, 1999, 12, 31, 12, 30},
        {0 << 9 | 1 << 5 | 1, 0, 2000, 1, 1, 0, 0},
        {100u << 9 | 2 << 5 | 29, 0, 2000, 2, 29, 0, 0},
        {127u << 9 | 7 << 5 | 4, 0x0800, 2027, 7, 4, 8, 0},
    };
    for (const Case& c : cases) {
        ProDOS::DateTime d(c.date, c.time);
        SCOPED_TRACE(c.date);
        EXPECT_EQ(d.year(), c.year);
        EXPECT_EQ(d.month(), c.month);
        EXPECT_EQ(d.day(), c.day);
        EXPECT_EQ(d.hour(), c.hour);
        EXPECT_EQ(d.minute(), c.minute);
        time_t expected =
            local(static_cast<int>(c.year), static_cast<int>(c.month), static_cast<int>(c.day),
                  static_cast<int>(c.hour), static_cast<int>(c.minute));
        EXPECT_EQ(d.toUnix(), expected);
        EXPECT_EQ(static_cast<long>(d), static_cast<long>(expected));
    }
    EXPECT_EQ(ProDOS::DateTime(0u, 0x173Bu).toUnix(), 0); // no date, whatever the time
}

// A moment out of range is replaced whole, not just in its year: 3 March 2045 03:03 becomes 31
// December 2039 23:59. Within range, 2000 is written as stored year 0, not 100.
TEST(ProDOSDateTime, EncodesAndPinsToTheLimits) {
    struct Case {
        unsigned year, month, day, hour, minute;
        unsigned date, time;
    };
    const Case cases[] = {
        {1939, 6, 1, 10, 10, 0x5021, 0x0000},
        {1900, 1, 1, 0, 0, 0x5021, 0x0000},
        {1940, 1, 1, 0, 0, 0x5021, 0x0000},
        {2039, 12, 31, 23, 59, 0x4F9F, 0x173B},
        {2040, 1, 1, 0, 0, 0x4F9F, 0x173B},
        {2045, 3, 3, 3, 3, 0x4F9F, 0x173B},
        {1999, 12, 31, 23, 59, 99 << 9 | 12 << 5 | 31, 0x173B},
        {2000, 1, 1, 0, 0, 0 << 9 | 1 << 5 | 1, 0},
    };
    for (const Case& c : cases) {
        ProDOS::DateTime d(c.year, c.month, c.day, c.hour, c.minute);
        EXPECT_EQ(d.date(), c.date) << c.year;
        EXPECT_EQ(d.time(), c.time) << c.year;
    }
}

TEST(ProDOSDateTime, RoundTripsUnixTimeToTheMinute) {
    for (time_t t : {local(1985, 9, 16, 8, 5), local(2024, 2, 29, 23, 59),
                     local(2039, 12, 31, 23, 59), local(1940, 1, 1, 0, 0)})
        EXPECT_EQ(ProDOS::DateTime(t + 42).toUnix(), t); // seconds are dropped
    EXPECT_EQ(ProDOS::DateTime(local(1930, 5, 5, 5, 5)).toUnix(), local(1940, 1, 1, 0, 0));
    // What an undated entry reads as is written back as no date.
    EXPECT_EQ(ProDOS::DateTime(time_t{0}).date(), 0u);
    EXPECT_EQ(ProDOS::DateTime(time_t{0}).toUnix(), 0);
    time_t now = time(nullptr);
    time_t stamped = ProDOS::DateTime().toUnix();
    EXPECT_LE(stamped, now + 60);
    EXPECT_GE(stamped, now - 120);
}
