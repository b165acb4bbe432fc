// The Disk reader over volumes from the builder, opened as real ProDOS-order images. Damage is
// done to single bytes of a good volume, at places the builder reports.

#include "Device/BlockDevice.h"
#include "ProDOS/DateTime.h"
#include "ProDOS/Disk.h"
#include "support/TestData.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

using Tools::ProDOSBuilder;

namespace {

// Bytes whose every 512-byte block starts with its block number, so misplaced blocks show.
std::vector<uint8_t> pattern(size_t size, unsigned seed = 1) {
    // Each byte depends only on its index and the seed, so a shorter pattern is a prefix of a
    // longer one with the same seed. The seed keeps the two forks of a file apart, except in the
    // first two bytes of a block, which hold the block number.
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i)
        v[i] = static_cast<uint8_t>(i * 31 + seed + i / 512);
    for (size_t b = 0; b * 512 < size; ++b) {
        v[b * 512] = static_cast<uint8_t>(b);
        // A last block of one byte has no room for the high byte: with size 513, byte 512 gets 1
        // and index 513 is left alone.
        if (b * 512 + 1 < size)
            v[b * 512 + 1] = static_cast<uint8_t>(b >> 8);
    }
    return v;
}

// Stores the low byte first, as ProDOS does. Access through at() makes an offset outside the image
// throw instead of damaging other memory.
void put16(std::vector<uint8_t>& image, size_t at, unsigned v) {
    image.at(at) = static_cast<uint8_t>(v);
    image.at(at + 1) = static_cast<uint8_t>(v >> 8);
}

// A built volume opened through the ProDOS-order container.
class Volume {
public:
    // Writes the image to a file in the object's own temporary directory and opens it read-only
    // with the ProDOS-order type given explicitly. Damage therefore has to be done to the image
    // before a Volume is built from it.
    explicit Volume(const std::vector<uint8_t>& image) {
        std::string path = _dir.file("volume.po");
        testsupport::writeFile(path, image.data(), image.size());
        _device =
            Device::BlockDevice::Open(path.c_str(), File::ReadOnly, Device::kImageTypeProDOSOrder);
        disk = Disk::OpenFile(_device);
    }
    std::shared_ptr<Disk> disk;

private:
    testsupport::TempDir _dir;
    std::shared_ptr<Device::BlockDevice> _device;
};

// Reads one fork through the four-argument ReadFile and returns exactly its bytes. An empty result
// stands for a null buffer, so callers tell an empty fork from a failure by the error code.
std::vector<uint8_t> readAll(Disk& disk, const FileEntry& e, unsigned fork, int* error) {
    // A nonzero start value shows that ReadFile itself sets the size to 0 when it returns null.
    unsigned size = 12345;
    std::unique_ptr<uint8_t[]> data(disk.ReadFile(e, fork, &size, error));
    if (!data) {
        EXPECT_EQ(size, 0u);
        return {};
    }
    // The whole last block is part of the buffer, and zero past the end of the fork.
    size_t rounded = (size + 511) / 512 * 512;
    // A fork of 513 bytes rounds up to 1024, so bytes 513 to 1023 are checked here. This depends
    // on ReadFile allocating whole blocks.
    for (size_t i = size; i < rounded; ++i)
        EXPECT_EQ(data[i], 0) << e.name << " byte " << i;
    return std::vector<uint8_t>(data.get(), data.get() + size);
}

} // namespace

// A volume of 280 blocks has blocks 0 to 279. A successful Read gives 1, and a block outside the
// device gives -3.
TEST(ProDOSDisk, ReadsBlocksInsideTheDeviceOnly) {
    ProDOSBuilder b("V", 280);
    Volume v(b.build());
    std::vector<uint8_t> buffer(512, 0xAA);
    EXPECT_EQ(v.disk->Read(279, buffer.data()), 1);
    EXPECT_EQ(v.disk->Read(280, buffer.data()), -3);
    // The largest block number catches a bounds check made on a byte offset that wraps in 32 bits.
    EXPECT_EQ(v.disk->Read(0xFFFFFFFFu, buffer.data()), -3);
    // A Disk with no device answers with the same -3 as a block out of range, and ReadVolume
    // passes that code on.
    Disk none;
    EXPECT_EQ(none.Read(0, buffer.data()), -3);
    EXPECT_EQ(none.ReadVolume(nullptr, nullptr), -3);
}

// Each storage form and name case, through the walk and both ReadFile forms.
TEST(ProDOSDisk, ReadsEveryStorageTypeAndNameCase) {
    // The storage field is the type in the directory entry, and dataStorage is the type Normalize
    // gives for the data fork. They differ only for forked files, whose entry has type 5.
    struct Case {
        const char* name;
        size_t dataSize;
        long resourceSize; // -1: no resource fork
        unsigned storage, dataStorage, resourceStorage;
    };
    // The sizes sit on the limits between forms. Up to 512 bytes fit in one block (type 1), up to
    // 256 * 512 = 131072 bytes need one index block (type 2), and one byte more needs a master
    // index (type 3). An empty file is type 1 too.
    const Case cases[] = {
        {"EMPTY", 0, -1, 1, 1, 0},
        {"one", 1, -1, 1, 1, 0},
        {"Seedling.Full", 512, -1, 1, 1, 0},
        {"SAPLING.SMALL", 513, -1, 2, 2, 0},
        {"sapling.Full", 256 * 512, -1, 2, 2, 0},
        {"Tree.Small", 256 * 512 + 1, -1, 3, 3, 0},
        {"TREE.BIG", 700000, -1, 3, 3, 0},
        {"Fork.Empty", 0, 0, 5, 1, 1},
        {"Fork.Mixed", 100, 2000, 5, 1, 2},
        {"Fork.Trees", 200000, 140000, 5, 3, 3},
    };
    ProDOSBuilder b("Volume.One", 4000);
    for (const Case& c : cases) {
        Tools::ProDOSFile& f = b.addFile(c.name, pattern(c.dataSize));
        // Seed 7 gives the resource fork other contents than the data fork, so reading the wrong
        // fork shows up in the comparison.
        if (c.resourceSize >= 0)
            f.resource = pattern(static_cast<size_t>(c.resourceSize), 7);
        f.fileType = 0xC1;
        f.auxType = 0x1234;
    }
    // Added last, the directory becomes entry 10 after the ten files, which makes the expected
    // count 11. The loop over the cases relies on entries coming back in the order they were
    // added.
    b.addDirectory("Sub.Dir");
    std::vector<uint8_t> image = b.build();
    Volume v(image);

    VolumeEntry header;
    std::vector<FileEntry> entries;
    ASSERT_EQ(v.disk->ReadVolume(&header, &entries), 1);
    EXPECT_STREQ(header.name, "Volume.One");
    EXPECT_EQ(header.fileCount, 11u);
    EXPECT_EQ(header.totalBlocks, 4000u);
    ASSERT_EQ(entries.size(), 11u);
    EXPECT_STREQ(entries[10].name, "Sub.Dir");
    EXPECT_EQ(entries[10].storageType, 0xDu);

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const FileEntry& e = entries[i];
        const Tools::ProDOSPlacement& p = b.placement(c.name);
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(e.name, c.name);
        EXPECT_EQ(e.storageType, c.storage);
        EXPECT_EQ(e.address, p.entryAddress);
        EXPECT_EQ(e.keyPointer, p.keyPointer);
        EXPECT_EQ(e.blocksUsed, p.blocksUsed);
        // The volume directory starts at block 2, and entries of the volume directory name that
        // block as their header.
        EXPECT_EQ(e.headerPointer, 2u);
        EXPECT_EQ(e.fileType, 0xC1u);
        EXPECT_EQ(e.auxType, 0x1234u);

        int error = 99;
        std::vector<uint8_t> data = readAll(*v.disk, e, 0, &error);
        EXPECT_EQ(data, pattern(c.dataSize));
        // An empty fork is not a failure but has no buffer either: ReadFile returns null with
        // error 1, while a fork with data gives 0.
        EXPECT_EQ(error, c.dataSize ? 0 : 1);
        std::vector<uint8_t> rsrc = readAll(*v.disk, e, 1, &error);
        // A file without a resource fork gives the same error 1 as a resource fork of length 0, so
        // the code alone does not tell the two apart.
        if (c.resourceSize < 0) {
            EXPECT_EQ(error, 1);
            EXPECT_TRUE(rsrc.empty());
        } else {
            EXPECT_EQ(rsrc, pattern(static_cast<size_t>(c.resourceSize), 7));
            EXPECT_EQ(error, c.resourceSize ? 0 : 1);
        }

        // Normalize rewrites the entry it is given, so it works on a copy and leaves e as the walk
        // returned it. For a plain file, fork 0 succeeds and the storage type stays as it was.
        FileEntry data0 = e;
        ASSERT_EQ(v.disk->Normalize(data0, 0, nullptr), 0);
        EXPECT_EQ(data0.storageType, c.dataStorage);
        EXPECT_EQ(data0.eof, c.dataSize);
        // The two-argument form, on the entry of the data fork.
        std::vector<uint8_t> buffer(std::max<size_t>((c.dataSize + 511) / 512 * 512, 512), 0xAA);
        // Success is not a single value here: files read through an index give 0, while one-block
        // and empty files give 1. The buffer has at least one block because even an empty file
        // gets a whole block written.
        EXPECT_GE(v.disk->ReadFile(data0, buffer.data()), 0);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
        for (size_t j = c.dataSize; j < buffer.size(); ++j)
            ASSERT_EQ(buffer[j], 0) << j;
        // The two-argument form has no way to choose a fork, so an entry of type 5 is refused with
        // -4 until Normalize has turned it into the entry of one fork.
        if (c.storage == 5) {
            EXPECT_EQ(v.disk->ReadFile(e, buffer.data()), -4);
        }
    }
}

// Normalize replaces the storage type, key pointer, length and block count of a forked entry by
// those of the chosen fork. When it refuses a fork with -2, the entry keeps its values.
TEST(ProDOSDisk, NormalizesEitherFork) {
    ProDOSBuilder b("V", 1600);
    Tools::ProDOSFile& f = b.addFile("Forked", pattern(1000));
    f.resource = pattern(300, 3);
    // Only 8 of the 16 bytes are given; the rest are zero by aggregate initialization, which the
    // comparison below counts on.
    f.finderInfo = std::array<uint8_t, 16>{'T', 'E', 'X', 'T', 'p', 'd', 'o', 's'};
    b.addFile("Plain", pattern(2000));
    std::vector<uint8_t> image = b.build();
    const Tools::ProDOSPlacement forked = b.placement("Forked");
    Volume v(image);
    std::vector<FileEntry> entries;
    ASSERT_EQ(v.disk->ReadVolume(nullptr, &entries), 1);
    ASSERT_EQ(entries.size(), 2u);
    // The cases copy from this entry, so each one starts from the forked form whatever an earlier
    // case did to its copy.
    const FileEntry original = entries[0];

    struct Case {
        const char* what;
        const FileEntry* entry;
        unsigned fork;
        int rc;
        unsigned storageType, keyPointer, eof;
    };
    // The 1000 bytes of the data fork need two blocks and so an index (type 2), while the 300
    // bytes of the resource fork fit in one (type 1). The forked entry itself has length 512, the
    // size of its extended key block.
    const Case cases[] = {
        {"data fork", &original, 0, 0, 2, forked.dataKeyPointer, 1000},
        {"resource fork", &original, 1, 0, 1, forked.resourceKeyPointer, 300},
        {"fork 2", &original, 2, -2, 5, forked.keyPointer, 512},
        {"plain file, data", &entries[1], 0, 0, 2, entries[1].keyPointer, 2000},
        {"plain file, resource", &entries[1], 1, -2, 2, entries[1].keyPointer, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileEntry e = *c.entry;
        ExtendedEntry x;
        std::memset(&x, 0xEE, sizeof x);
        EXPECT_EQ(v.disk->Normalize(e, c.fork, &x), c.rc);
        EXPECT_EQ(e.storageType, c.storageType);
        EXPECT_EQ(e.keyPointer, c.keyPointer);
        EXPECT_EQ(e.eof, c.eof);
        // Name, types, dates and address always stay.
        EXPECT_STREQ(e.name, c.entry->name);
        EXPECT_EQ(e.address, c.entry->address);
        EXPECT_EQ(e.creation, c.entry->creation);
        // The extended entry describes both forks whichever one was asked for. The data fork uses
        // 3 blocks, two of data and one index block, and the resource fork uses 1.
        if (c.entry == &original && c.rc == 0) {
            // The length is spelled out because the value contains zero bytes, where a string
            // comparison would stop.
            EXPECT_EQ(std::memcmp(x.finderInfo, "TEXTpdos\0\0\0\0\0\0\0\0", 16), 0);
            EXPECT_EQ(x.dataBlocksUsed, 3u);
            EXPECT_EQ(x.resourceBlocksUsed, 1u);
            EXPECT_EQ(e.blocksUsed, c.fork == 0 ? 3u : 1u);
        }
    }

    // An extended key block past the end of the device.
    FileEntry broken = original;
    // The device has blocks 0 to 1599, so 1600 is the first number outside it. Both Normalize and
    // the four-argument ReadFile must report the failed read of the key block, even without a size
    // pointer.
    broken.keyPointer = 1600;
    EXPECT_EQ(v.disk->Normalize(broken, 0, nullptr), -3);
    int error = 0;
    EXPECT_EQ(v.disk->ReadFile(broken, 1, nullptr, &error), nullptr);
    EXPECT_EQ(error, -3);
}

// The date word holds the year in its top 7 bits, then 4 bits of month and 5 of day. Stored years
// 40 to 99 belong to the 1900s and 0 to 39 to the 2000s, which gives the limits 1940 and 2039.
TEST(ProDOSDisk, StoresDatesUpToTheLimits) {
    struct Case {
        const char* name;
        Tools::ProDOSStamp stamp;
        int year, month, day, hour, minute; // 0: no date
    };
    // The stamp STORED.100 has 100 in the year bits and must read as 2000, the same as a stored 0.
    // In NONE the date word is 0 while the time word is not, and the date word alone decides that
    // there is no date.
    const Case cases[] = {
        {"EARLIEST", Tools::ProDOSStamp::Make(1940, 1, 1, 0, 0), 1940, 1, 1, 0, 0},
        {"LATEST", Tools::ProDOSStamp::Make(2039, 12, 31, 23, 59), 2039, 12, 31, 23, 59},
        {"Y1999", Tools::ProDOSStamp::Make(1999, 12, 31, 23, 59), 1999, 12, 31, 23, 59},
        {"Y2000", Tools::ProDOSStamp::Make(2000, 1, 1, 0, 0), 2000, 1, 1, 0, 0},
        {"STORED.100", {static_cast<uint16_t>(100u << 9 | 3 << 5 | 1), 0}, 2000, 3, 1, 0, 0},
        {"NONE", {0, 0x0C00}, 0, 0, 0, 0, 0},
    };
    ProDOSBuilder b("V", 280);
    for (const Case& c : cases) {
        Tools::ProDOSFile& f = b.addFile(c.name);
        f.created = c.stamp;
        f.modified = c.stamp;
    }
    Volume v(b.build());
    std::vector<FileEntry> entries;
    ASSERT_EQ(v.disk->ReadVolume(nullptr, &entries), 1);
    ASSERT_EQ(entries.size(), std::size(cases));
    for (size_t i = 0; i < entries.size(); ++i) {
        const Case& c = cases[i];
        // Stays 0 when the case has no date, since that is what the reader returns for one.
        time_t expected = 0;
        if (c.year) {
            struct tm tm = {};
            // struct tm counts years from 1900 and months from 0, so December 2039 becomes 139 and
            // 11. With tm_isdst at -1, mktime works out daylight saving itself, and the expected
            // value follows the local time zone of the machine.
            tm.tm_year = c.year - 1900, tm.tm_mon = c.month - 1, tm.tm_mday = c.day;
            tm.tm_hour = c.hour, tm.tm_min = c.minute, tm.tm_isdst = -1;
            expected = mktime(&tm);
        }
        EXPECT_EQ(entries[i].creation, expected) << c.name;
        EXPECT_EQ(entries[i].modification, expected) << c.name;
    }
}

// Directory walks: chains of blocks, the file count's two quirks, bad headers and loops.
TEST(ProDOSDisk, WalksDirectoriesWhateverTheFileCountSays) {
    ProDOSBuilder b("V", 1600);
    for (int i = 0; i < 20; ++i)
        b.addFile("D/F" + std::to_string(i), "x");
    for (int i = 0; i < 3; ++i)
        b.addFile("G" + std::to_string(i), "y");
    std::vector<uint8_t> good = b.build();
    const Tools::ProDOSPlacement dir = b.placement("D");
    // The cases below patch the links of a second directory block, so the test needs D to span
    // two. A block holds 13 entries and the first slot is the header: F0 to F11 are in the first
    // block and the other 8 in the second.
    ASSERT_EQ(dir.directoryBlocks.size(), 2u);
    const unsigned key = dir.keyPointer;
    // A directory block starts with two 16-bit links, previous at offset 0 and next at offset 2.
    // The header follows at offset 4, so offsets such as 0x1F and 0x21 below count from there.
    const size_t volumeHeader = 2 * 512 + 4, dirHeader = key * 512 + 4;

    struct Case {
        const char* what;
        size_t at;
        unsigned value; // 16-bit value written at `at`
        int volumeRc, dirRc;
        size_t volumeEntries, dirEntries;
    };
    // Values are stored low byte first: 0x2027 at 0x1F sets the entry length to 0x27 (39) and the
    // entries per block to 0x20 (32), and 0x0D10 sets them to 16 and 13. Entries found before a
    // loop (-5) or a bad link (-3) are still returned, but a bad header (-4) leaves none.
    const Case cases[] = {
        {"good volume", 0, 0, 1, 1, 4, 20},
        {"volume count 0: nothing looked at", volumeHeader + 0x21, 0, 1, 1, 0, 20},
        {"directory count 2 with 20 entries", dirHeader + 0x21, 2, 1, 1, 4, 20},
        {"directory count 0", dirHeader + 0x21, 0, 1, 1, 4, 0},
        {"second block leads back to the first", dir.directoryBlocks[1] * 512 + 2, key, 1, -5, 4,
         20},
        {"volume block 5 leads back to 3", 5 * 512 + 2, 3, -5, 1, 4, 20},
        {"next block past the device", dir.directoryBlocks[0] * 512 + 2, 1600, 1, -3, 4, 12},
        {"volume header not $F", volumeHeader, 0xE1, -4, 1, 0, 20},
        {"subdirectory header not $E", dirHeader, 0xF1, 1, -4, 4, 0},
        {"entries overlap (length 16)", dirHeader + 0x1F, 0x0D10, 1, -4, 4, 0},
        // 39 * 32 + 4 is past the block: the walk takes the 13 entries that fit.
        {"32 entries per block claimed", dirHeader + 0x1F, 0x2027, 1, 1, 4, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case damages its own copy, so the damage does not add up from case to case.
        std::vector<uint8_t> image = good;
        if (c.at) {
            // The byte holds the type in its high half and the name length in its low half: 0xE1
            // is type $E with a name of one letter. A 16-bit write would also overwrite that
            // letter, which is the next byte.
            if (c.at == volumeHeader || c.at == dirHeader) // the storage-type byte alone
                image[c.at] = static_cast<uint8_t>(c.value);
            else
                put16(image, c.at, c.value);
        }
        Volume v(image);
        VolumeEntry vh;
        std::memset(&vh, 0xEE, sizeof vh);
        // Starts with three stale entries, so the cases that expect 0 also prove that the walk
        // empties the vector. ReadDirectory then gets the same vector still holding the volume's
        // entries.
        std::vector<FileEntry> entries(3);
        EXPECT_EQ(v.disk->ReadVolume(&vh, &entries), c.volumeRc);
        // The header is filled only after its type has been accepted. A loop found later (-5)
        // still leaves the name in place.
        if (c.volumeRc == -4) {
            EXPECT_EQ(vh.entryLength, 0xEEEEEEEEu); // untouched
        } else {
            EXPECT_STREQ(vh.name, "V");
        }
        // Taken now because the ReadDirectory call below replaces the contents of the vector.
        size_t volumeEntries = entries.size();
        SubdirEntry sh;
        std::memset(&sh, 0xEE, sizeof sh);
        int rc = v.disk->ReadDirectory(key, &sh, &entries);
        EXPECT_EQ(volumeEntries, c.volumeEntries);
        EXPECT_EQ(rc, c.dirRc);
        EXPECT_EQ(entries.size(), c.dirEntries);
        if (c.dirRc == -4 && c.at == dirHeader) {
            EXPECT_EQ(sh.fileCount, 0xEEEEEEEEu);
        }
        // These codes come from a walk that got past the header, so its fields must be set even if
        // the chain breaks later. D is entry 2 of its parent block because the header counts as
        // entry 1.
        if (c.dirRc == 1 || c.dirRc == -5 || c.dirRc == -3) {
            EXPECT_EQ(sh.storageType, 0xEu);
            EXPECT_EQ(sh.parentPointer, 2u);
            EXPECT_EQ(sh.parentEntryNumber, 2u);
        }
        // A walk cut short must still return the right first entries in order. Entries from the
        // second block also name the key block of the directory as their header, not the block
        // they lie in.
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].headerPointer, key);
            EXPECT_EQ(entries[i].address, b.placement("D/F" + std::to_string(i)).entryAddress);
        }
    }

    // Either pointer may be null.
    Volume v(good);
    EXPECT_EQ(v.disk->ReadVolume(nullptr, nullptr), 1);
    SubdirEntry sh;
    EXPECT_EQ(v.disk->ReadDirectory(key, &sh, nullptr), 1);
    EXPECT_EQ(sh.fileCount, 20u);
    EXPECT_EQ(v.disk->ReadDirectory(1600, nullptr, nullptr), -3);
}

// A block number of 0 in an index marks a hole, which reads as 512 zero bytes and is not counted
// in blocksUsed.
TEST(ProDOSDisk, ReadsSparseBlocksAsZeros) {
    // The sparse set holds block numbers within the file. A blocksUsed of 0 means the count is not
    // checked in the loop but worked out after it.
    struct Case {
        const char* name;
        size_t size;
        std::set<unsigned> sparse;
        bool keepEmptyIndexBlocks;
        unsigned storage, blocksUsed;
    };
    // HOLE3 has 8 blocks less 1 hole plus 1 index block, which makes 8. FIRST has 1036 bytes, so 3
    // blocks less 1 plus 1 makes 3. ALL keeps nothing but its index block.
    const Case cases[] = {
        {"SAPLING.HOLE3", 8 * 512, {3}, false, 2, 8},
        {"SAPLING.FIRST", 2 * 512 + 12, {0}, false, 2, 3},
        {"SAPLING.ALL", 4 * 512, {0, 1, 2, 3}, false, 2, 1},
        // Master index entry 1 is 0: blocks 256 to 511 have no index block at all.
        {"TREE.MASTER1", 3 * 0x20000 + 100, {}, false, 3, 0},
        {"TREE.KEEPIDX", 0x20000 + 14, {}, true, 3, 0},
    };
    ProDOSBuilder b("V", 4000);
    std::vector<std::vector<uint8_t>> contents;
    for (const Case& c : cases) {
        std::vector<uint8_t> data = pattern(c.size);
        std::set<unsigned> sparse = c.sparse;
        // The tree cases get their holes here, one whole index block's worth: blocks 0 to 255 when
        // empty index blocks are kept, else 256 to 511.
        if (c.storage == 3)
            for (unsigned i = 0; i < 256; ++i)
                sparse.insert(c.keepEmptyIndexBlocks ? i : 256 + i);
        // The source data must be zero wherever a hole is placed, or the contents read back could
        // not match it. The limit by c.size stops at the end of a last block that is only partly
        // filled.
        for (unsigned s : sparse)
            for (size_t i = size_t(s) * 512; i < std::min(c.size, size_t(s + 1) * 512); ++i)
                data[i] = 0;
        Tools::ProDOSFile& f = b.addFile(c.name, data);
        f.dataLayout.sparseBlocks = sparse;
        f.dataLayout.keepEmptyIndexBlocks = c.keepEmptyIndexBlocks;
        contents.push_back(data);
    }
    std::vector<uint8_t> image = b.build();
    Volume v(image);
    std::vector<FileEntry> entries;
    ASSERT_EQ(v.disk->ReadVolume(nullptr, &entries), 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const FileEntry& e = entries[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(e.storageType, c.storage);
        if (c.blocksUsed) {
            EXPECT_EQ(e.blocksUsed, c.blocksUsed);
        }
        int error = 0;
        EXPECT_EQ(readAll(*v.disk, e, 0, &error), contents[i]);
        EXPECT_EQ(error, 0);
    }
    // The layouts really are sparse on disk.
    const uint8_t* master = image.data() + b.placement("TREE.MASTER1").keyPointer * 512;
    // An index block keeps the low bytes of its 256 pointers in the first half and the high bytes
    // in the second, so pointer i is made of bytes i and 256 + i.
    EXPECT_NE(master[0] | master[256] << 8, 0);
    EXPECT_EQ(master[1] | master[257] << 8, 0);
    EXPECT_NE(master[2] | master[258] << 8, 0);
    // The length of 3 * 0x20000 + 100 bytes makes 769 blocks. Without the 256 holes, 513 data
    // blocks remain under 3 index blocks and the master, 517 in total.
    EXPECT_EQ(entries[3].blocksUsed, 1u + 3 + 256 + 256 + 1); // master, 3 index blocks, data
    const uint8_t* kept = image.data() + b.placement("TREE.KEEPIDX").keyPointer * 512;
    unsigned firstIndex = kept[0] | kept[256] << 8;
    ASSERT_NE(firstIndex, 0u);
    // The index block for blocks 0 to 255 exists but has only zero pointers, unlike in
    // TREE.MASTER1, where the master's own pointer is 0. The reader has to give zeros for both
    // layouts.
    for (int i = 0; i < 512; ++i)
        EXPECT_EQ(image[firstIndex * 512 + i], 0);
    // The file has 257 blocks and only the last is stored, so the count is the master, two index
    // blocks and one data block.
    EXPECT_EQ(entries[4].blocksUsed, 1u + 2 + 1);
}

// ReadIndex places blocks by the byte offset it is given, across index and master-index
// boundaries, and never reads past an index block.
TEST(ProDOSDisk, ReadIndexFollowsOffsets) {
    ProDOSBuilder b("V", 2000);
    b.addFile("SAPLING", pattern(256 * 512));
    b.addFile("TREE", pattern(600 * 512));
    std::vector<uint8_t> image = b.build();
    const unsigned sapling = b.placement("SAPLING").keyPointer;
    const unsigned tree = b.placement("TREE").keyPointer;
    Volume v(image);

    struct Case {
        const char* what;
        unsigned block, level;
        long long offset;
        unsigned count;
        int rc;
        int firstFileBlock; // -1: all zeros expected
    };
    // The offset is cut down to a whole block: 1000 / 512 is block 1, and the extra 17 bytes in
    // the master entry 2 case change nothing, as 2 * 256 + 5 is 517. Offset 0x1FC00 is block 254,
    // so four blocks run to 257 and cross from one index block into the next at 256.
    const Case cases[] = {
        {"sapling, offset 1000, 2 blocks", sapling, 1, 1000, 2, 0, 1},
        {"sapling, the last block", sapling, 1, 255 * 512, 1, 0, 255},
        {"tree across master entries 0 and 1", tree, 2, 0x1FC00, 4, 0, 254},
        {"tree, inside master entry 2", tree, 2, 2 * 0x20000 + 5 * 512 + 17, 3, 0, 517},
        {"tree, from 0, across two boundaries", tree, 2, 0, 600, 0, 0},
        {"sparse index block 0", 0, 1, 0, 3, 0, -1},
        {"sparse master index block 0", 0, 2, 0, 300, 0, -1},
        {"level 0, sparse", 0, 0, 0, 5, 1, -1},
        {"level 3", sapling, 3, 0, 1, -1, -1},
        {"index block past the device", 2000, 1, 0, 1, -3, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One block more than asked for, filled with 0xAA, so that a write past the requested
        // range can be seen.
        std::vector<uint8_t> buffer((c.count + 1) * 512, 0xAA);
        EXPECT_EQ(v.disk->ReadIndex(c.block, buffer.data(), c.level, c.offset, c.count), c.rc);
        if (c.rc < 0)
            continue;
        // Level 0 means the number is itself a data block, so one block is produced whatever the
        // count says.
        unsigned produced = c.level == 0 ? 1 : c.count;
        std::vector<uint8_t> file = pattern(c.block == sapling ? 256 * 512 : 600 * 512);
        for (unsigned i = 0; i < produced; ++i) {
            const uint8_t* got = buffer.data() + i * 512;
            if (c.firstFileBlock < 0) {
                for (int j = 0; j < 512; ++j)
                    ASSERT_EQ(got[j], 0) << "block " << i;
            } else {
                ASSERT_EQ(std::memcmp(got, file.data() + (c.firstFileBlock + i) * 512, 512), 0)
                    << "block " << i;
            }
        }
        for (size_t j = produced * 512; j < buffer.size(); ++j) // nothing written past
            ASSERT_EQ(buffer[j], 0xAA);
    }
}

// Lengths that claim more than the structure holds, and forks of unknown storage types: no
// read past an index block, no byte handed out that was neither read nor zeroed.
TEST(ProDOSDisk, DamagedLengthsAndStorageTypesHandOutNoStrayBytes) {
    ProDOSBuilder b("V", 1600);
    b.addFile("SAPLING", pattern(256 * 512));
    b.addFile("SEEDLING", pattern(100));
    Tools::ProDOSFile& f = b.addFile("FORKED", pattern(600));
    f.resource = pattern(700, 5);
    b.addFile("TREE", pattern(300 * 512));
    std::vector<uint8_t> image = b.build();
    // A sapling of 200 KiB, a seedling of 1000 bytes, and a forked file whose data fork has
    // storage type 4 and whose resource fork is a "tree" of 40 MiB claimed in 24 bits.
    image[b.placement("SAPLING").entryAddress + 0x17] = 0x03; // eof 0x030000
    // The file length is three bytes, lowest first, at 0x15 to 0x17 of the entry. The top byte is
    // already 0 for this file, so writing 16 bits is enough to make it 1000.
    put16(image, b.placement("SEEDLING").entryAddress + 0x15, 1000);
    const unsigned ext = b.placement("FORKED").keyPointer;
    // The extended key block begins with the record of the data fork, whose first byte is the
    // storage type. The resource fork's record is left as built, and the fork is read back whole
    // further down.
    image[ext * 512] = 0x04;
    Volume v(image);
    std::vector<FileEntry> entries;
    ASSERT_EQ(v.disk->ReadVolume(nullptr, &entries), 1);

    // Past entry 255 of the sapling's index there is nothing: those blocks read as zeros.
    int error = 0;
    std::vector<uint8_t> sapling = readAll(*v.disk, entries[0], 0, &error);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(sapling.size(), 0x30000u);
    std::vector<uint8_t> expected = pattern(256 * 512);
    // The claimed 0x30000 bytes are 384 blocks, but one index block can name only 256. The last
    // 128 blocks must therefore come back as zeros, with no error.
    expected.resize(0x30000, 0);
    EXPECT_EQ(sapling, expected);
    std::vector<uint8_t> buffer(3 * 512, 0xAA);
    // Starts at the last pointer of the index block and asks for three blocks: the first is real
    // data, and the two beyond the index are zeros, with the result still 0.
    EXPECT_EQ(v.disk->ReadIndex(entries[0].keyPointer, buffer.data(), 1, 255 * 512, 3), 0);
    EXPECT_EQ(std::memcmp(buffer.data(), pattern(256 * 512).data() + 255 * 512, 512), 0);
    for (size_t i = 512; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], 0);

    // A seedling has one block; the rest of what it claims is zeros.
    std::vector<uint8_t> seedling = readAll(*v.disk, entries[1], 0, &error);
    std::vector<uint8_t> expectedSeedling = pattern(100);
    expectedSeedling.resize(1000, 0);
    EXPECT_EQ(seedling, expectedSeedling);
    std::vector<uint8_t> two(1024, 0xAA);
    // The claimed 1000 bytes take two blocks, so the buffer has to hold 1024 even though only one
    // block is stored on disk.
    EXPECT_EQ(v.disk->ReadFile(entries[1], two.data()), 1);
    EXPECT_TRUE(std::equal(expectedSeedling.begin(), expectedSeedling.end(), two.begin()));
    for (size_t i = 1000; i < two.size(); ++i)
        ASSERT_EQ(two[i], 0);

    // A fork of storage type 4: refused like a file of the wrong storage type.
    EXPECT_EQ(v.disk->ReadFile(entries[2], 0, nullptr, &error), nullptr);
    EXPECT_EQ(error, -4);
    FileEntry data = entries[2];
    // Normalize does not judge the storage type of a fork; it copies the 4 into the entry. The
    // refusal comes from ReadFile, in either form.
    EXPECT_EQ(v.disk->Normalize(data, 0, nullptr), 0);
    EXPECT_EQ(data.storageType, 4u);
    std::vector<uint8_t> whole(1024);
    EXPECT_EQ(v.disk->ReadFile(data, whole.data()), -4);
    EXPECT_EQ(readAll(*v.disk, entries[2], 1, &error), pattern(700, 5));

    // Other refusals of the four-argument form.
    FileEntry dir = entries[0];
    dir.storageType = 0xD;
    // Starts nonzero so that a refusal has to set it to 0.
    unsigned size = 9;
    EXPECT_EQ(v.disk->ReadFile(dir, 0, &size, &error), nullptr);
    EXPECT_EQ(error, -4);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(v.disk->ReadFile(entries[0], 2, &size, &error), nullptr);
    EXPECT_EQ(error, -2);
    // Both output pointers may be null, even when the call fails.
    EXPECT_EQ(v.disk->ReadFile(entries[0], 2, nullptr, nullptr), nullptr);
    FileEntry outside = entries[3];
    // Block 5000 is outside the 1600 of this volume, so the first read of the tree's master index
    // block fails, and both forms of ReadFile report -3.
    outside.keyPointer = 5000;
    EXPECT_EQ(v.disk->ReadFile(outside, 0, &size, &error), nullptr);
    EXPECT_EQ(error, -3);
    EXPECT_EQ(v.disk->ReadFile(outside, whole.data()), -3);
}

// The smallest file with data and an empty one: the first gets a whole zero-filled block, and the
// second gets no buffer from the four-argument form.
TEST(ProDOSDisk, ReadsAOneByteSeedlingIntoAWholeBlock) {
    ProDOSBuilder b("V", 280);
    b.addFile("ONE", std::vector<uint8_t>{0x5A});
    b.addFile("NOTHING");
    Volume v(b.build());
    std::vector<FileEntry> entries;
    ASSERT_EQ(v.disk->ReadVolume(nullptr, &entries), 1);
    unsigned size = 0;
    int error = 7;
    std::unique_ptr<uint8_t[]> data(v.disk->ReadFile(entries[0], 0, &size, &error));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(data[0], 0x5A);
    for (int i = 1; i < 512; ++i)
        ASSERT_EQ(data[i], 0);
    EXPECT_EQ(v.disk->ReadFile(entries[1], 0, &size, &error), nullptr);
    EXPECT_EQ(error, 1);
    std::vector<uint8_t> block(512, 0xAA);
    // With the caller's own buffer there is nothing to return as null, so an empty file gives 1
    // and the block is cleared.
    EXPECT_EQ(v.disk->ReadFile(entries[1], block.data()), 1);
    for (int i = 0; i < 512; ++i) // nothing past the end of an empty file either
        ASSERT_EQ(block[i], 0);
}

// A lookup ignores case but compares the whole name, and returns 1 for a match and 0 for none. It
// gives the same codes as a full walk when the directory is damaged.
TEST(ProDOSDisk, FindsOneEntryByNameAndFailsWhereTheWalkFails) {
    ProDOSBuilder b("V", 1600);
    // File Fi is i + 1 bytes long, so the comparison of lengths further down also notices a
    // neighbouring entry.
    for (int i = 0; i < 20; ++i)
        b.addFile("D/F" + std::to_string(i), std::string(i + 1, 'x'));
    b.addFile("ReadMe.Txt", "y");
    b.addFile("G1", "z");
    std::vector<uint8_t> good = b.build();
    const Tools::ProDOSPlacement dir = b.placement("D");
    ASSERT_EQ(dir.directoryBlocks.size(), 2u);
    const unsigned key = dir.keyPointer;

    struct Case {
        const char* what;
        size_t at; // 16-bit value written at `at` (0: the good volume)
        unsigned value;
        bool volume; // the volume directory, else D
        const char* name;
        int rc;
        const char* path; // the entry expected, for rc 1
    };
    // A damaged chain outranks a match: F15 is found before the loop closes and F3 lies in the
    // good first block, yet the results are -5 and -3. A lookup that stopped at the first match
    // would fail these cases.
    const Case cases[] = {
        {"volume, stored case", 0, 0, true, "ReadMe.Txt", 1, "ReadMe.Txt"},
        {"volume, other case", 0, 0, true, "README.TXT", 1, "ReadMe.Txt"},
        {"volume, a subdirectory", 0, 0, true, "d", 1, "D"},
        {"volume, missing", 0, 0, true, "G2", 0, nullptr},
        {"first block", 0, 0, false, "F3", 1, "D/F3"},
        {"second block", 0, 0, false, "f15", 1, "D/F15"},
        {"length counts: F1 is not F10", 0, 0, false, "F1", 1, "D/F1"},
        {"a prefix is not a name", 0, 0, false, "F", 0, nullptr},
        {"missing", 0, 0, false, "F20", 0, nullptr},
        {"loop after the entry", dir.directoryBlocks[1] * 512 + 2, key, false, "F15", -5, nullptr},
        {"loop, no match", dir.directoryBlocks[1] * 512 + 2, key, false, "F20", -5, nullptr},
        {"next block past the device, entry before it", dir.directoryBlocks[0] * 512 + 2, 1600,
         false, "F3", -3, nullptr},
        {"next block past the device, entry after it", dir.directoryBlocks[0] * 512 + 2, 1600,
         false, "F15", -3, nullptr},
        {"subdirectory header not $E", key * 512 + 4, 0xF1, false, "F3", -4, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> image = good;
        if (c.at == key * 512 + 4)
            image[c.at] = static_cast<uint8_t>(c.value);
        else if (c.at)
            put16(image, c.at, c.value);
        Volume v(image);
        FileEntry found{};
        // A marker for the cases without a match: the caller's entry must not change unless the
        // result is 1.
        found.address = 0xDEAD;
        int rc = c.volume ? v.disk->FindInVolume(c.name, &found)
                          : v.disk->FindInDirectory(key, c.name, &found);
        ASSERT_EQ(rc, c.rc);
        if (rc != 1) {
            EXPECT_EQ(found.address, 0xDEADu); // untouched
            continue;
        }
        // The same record the whole walk hands out.
        std::vector<FileEntry> all;
        if (c.volume)
            v.disk->ReadVolume(nullptr, &all);
        else
            v.disk->ReadDirectory(key, nullptr, &all);
        const unsigned address = b.placement(c.path).entryAddress;
        EXPECT_EQ(found.address, address);
        // Without this flag the loop would pass without comparing anything if the full walk did
        // not return the entry.
        bool seen = false;
        for (const FileEntry& e : all)
            if (e.address == address) {
                seen = true;
                EXPECT_STREQ(found.name, e.name);
                EXPECT_EQ(found.storageType, e.storageType);
                EXPECT_EQ(found.keyPointer, e.keyPointer);
                EXPECT_EQ(found.eof, e.eof);
                EXPECT_EQ(found.creation, e.creation);
                EXPECT_EQ(found.modification, e.modification);
            }
        EXPECT_TRUE(seen);
    }
}

// MapIndex names the blocks ReadIndex copies, and a mapped image hands them out in place.
TEST(ProDOSDisk, MapIndexNamesTheBlocksReadIndexReads) {
    // MapIndex has to agree with ReadIndex in result code and in contents, so ReadIndex serves as
    // the reference for each case.
    ProDOSBuilder b("V", 2000);
    b.addFile("SAPLING", pattern(256 * 512));
    Tools::ProDOSFile& tree = b.addFile("TREE", pattern(600 * 512));
    // One hole in each of the first two index blocks: 300 is pointer 44 of the second. The data is
    // zeroed at the same places so that it matches the holes.
    tree.dataLayout.sparseBlocks = {3, 300};
    for (unsigned block : tree.dataLayout.sparseBlocks)
        std::memset(tree.data.data() + block * 512, 0, 512);
    std::vector<uint8_t> image = b.build();
    const unsigned sapling = b.placement("SAPLING").keyPointer;
    const unsigned treeKey = b.placement("TREE").keyPointer;
    Volume v(image);

    struct Case {
        const char* what;
        unsigned block, level;
        long long offset;
        unsigned count;
    };
    const Case cases[] = {
        {"sapling, offset 1000, 2 blocks", sapling, 1, 1000, 2},
        {"tree across master entries 0 and 1", treeKey, 2, 0x1FC00, 4},
        {"tree, from 0, sparse blocks included", treeKey, 2, 0, 600},
        {"sparse master index block", 0, 2, 0, 300},
        {"level 0, a data block", 7, 0, 0, 1},
        {"level 3", sapling, 3, 0, 1},
        {"index block past the device", 2000, 1, 0, 1},
        {"data block past the device", 2000, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> read(c.count * 512, 0xAA);
        // 0xDEAD lies far past the 2000 blocks of the volume, so an element MapIndex did not fill
        // is not taken for a hole and fails at BlockData.
        std::vector<unsigned> numbers(c.count, 0xDEAD);
        const int rc = v.disk->ReadIndex(c.block, read.data(), c.level, c.offset, c.count);
        ASSERT_EQ(v.disk->MapIndex(c.block, c.level, c.offset, c.count, numbers.data()), rc);
        if (rc < 0)
            continue;
        const unsigned produced = c.level == 0 ? 1 : c.count;
        for (unsigned i = 0; i < produced; ++i) {
            const uint8_t* got = read.data() + i * 512;
            // The number 0 stands for a hole, not for block 0 of the volume. A caller has to
            // supply the zeros itself instead of asking BlockData for that block.
            if (numbers[i] == 0) {
                ASSERT_EQ(std::vector<uint8_t>(got, got + 512), std::vector<uint8_t>(512, 0))
                    << "block " << i;
                continue;
            }
            const unsigned char* in = v.disk->BlockData(numbers[i]);
            ASSERT_NE(in, nullptr) << "block " << i;
            ASSERT_EQ(std::memcmp(in, got, 512), 0) << "block " << i;
        }
    }
    // Blocks run from 0 to 1999, so this pair checks both sides of the limit: a pointer for the
    // last block and null for the one after it.
    EXPECT_NE(v.disk->BlockData(1999), nullptr);
    EXPECT_EQ(v.disk->BlockData(2000), nullptr);
}
