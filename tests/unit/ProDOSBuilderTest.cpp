// The builder's volumes are fixtures for the reader and the daemon, so they are checked here
// against volumes that real ProDOS wrote, byte for byte where the layout is deterministic.

#include "tools/lib/ProDOSBuilder.h"
#include "Device/BlockDevice.h"
#include "ProDOS/Disk.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using Tools::ProDOSBuilder;
using Tools::ProDOSStamp;

namespace {

std::vector<uint8_t> readImage(const std::string& name) {
    std::string s = testsupport::readFile(testsupport::testDataPath(name));
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A null value, or text that does not yield all five numbers, gives a default stamp instead of an
// error. "1986-09-05T12:30" fills year 1986, month 9, day 5, hour 12 and minute 30; whatever
// follows the minutes is not read.
ProDOSStamp stamp(const testsupport::Json& j) {
    if (j.isNull())
        return {};
    unsigned y, mo, d, h, mi;
    if (std::sscanf(j.asString().c_str(), "%u-%u-%uT%u:%u", &y, &mo, &d, &h, &mi) != 5)
        return {};
    return ProDOSStamp::Make(y, mo, d, h, mi);
}

// Changes ASCII letters alone, so a name that differs from its own result holds at least one
// lower-case letter. The sample volume test relies on that.
std::string upperName(const char* name) {
    std::string out = name;
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Takes two hex digits per byte. A short string leaves the remaining bytes zero, an odd last digit
// is dropped and digits past the 32nd are ignored. Digits that std::stoul cannot parse make it
// throw, which fails the test.
std::array<uint8_t, 16> hex16(const std::string& hex) {
    std::array<uint8_t, 16> out{};
    for (size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i)
        out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

// Returns the first manifest entry for the image, or nullptr when there is none, so callers assert
// on the result before they use it.
const testsupport::Json* entry(const std::string& image) {
    for (const testsupport::Json* e : testsupport::manifestEntries("image", image))
        return e;
    return nullptr;
}

// Rebuilds a real volume from its manifest listing, taking the volume header's stamps and
// access from the real bytes, so that every directory block can be compared whole.
std::vector<uint8_t> rebuild(const testsupport::Json& m, const std::vector<uint8_t>& real,
                             ProDOSBuilder& b) {
    // The volume directory starts at block 2, byte 1024, and its first four bytes are the links to
    // the previous and next block. The header therefore starts at byte 1028, and the offsets below
    // count from there.
    const uint8_t* h = real.data() + 2 * 512 + 4;
    // Both halves of a stamp are 16-bit words with the low byte first, so they are put together by
    // hand and do not depend on the host's byte order.
    b.volumeModified = {static_cast<uint16_t>(h[0x12] | h[0x13] << 8),
                        static_cast<uint16_t>(h[0x14] | h[0x15] << 8)};
    b.volumeCreated = {static_cast<uint16_t>(h[0x18] | h[0x19] << 8),
                       static_cast<uint16_t>(h[0x1A] | h[0x1B] << 8)};
    b.volumeAccess = h[0x1E];
    // ProDOS hands out blocks in the order files are made, which is not the directory order:
    // adding them in the order of their key blocks repeats the real history.
    std::vector<const testsupport::Json*> files;
    // The files are sorted through pointers, which leaves the manifest in its own order and copies
    // no Json values.
    for (const testsupport::Json& f : m["files"].items())
        files.push_back(&f);
    // entry_address is a byte offset into the image, so the real bytes must already be in ProDOS
    // block order. The key pointer is at 0x11, low byte first: bytes 1B 01 mean block 283.
    auto key = [&](const testsupport::Json* f) {
        size_t at = static_cast<size_t>((*f)["entry_address"].asInt());
        return real[at + 0x11] | real[at + 0x12] << 8;
    };
    // Being stable, the sort keeps the listing order for entries whose key blocks are equal, so
    // the rebuild stays repeatable.
    std::stable_sort(files.begin(), files.end(),
                     [&](const auto* x, const auto* y) { return key(x) < key(y); });
    for (const testsupport::Json* fp : files) {
        const testsupport::Json& f = *fp;
        const std::string path = f["path"].asString();
        // A directory has no size, forks or file type to set here, so it takes its access and
        // stamps and skips the rest of the loop.
        if (f["kind"].asString() == "dir") {
            Tools::ProDOSDirectory& d = b.addDirectory(path);
            d.access = static_cast<unsigned>(f["access"].asHex());
            d.created = stamp(f["created"]);
            d.modified = stamp(f["modified"]);
            continue;
        }
        // The contents are filler. The callers compare directory blocks, the bit map, entries and
        // extended key blocks, so the length matters, because it decides the storage type and the
        // number of blocks, but the data bytes do not.
        Tools::ProDOSFile& file =
            b.addFile(path, std::vector<uint8_t>(static_cast<size_t>(f["size"].asInt()), 0x41));
        // Storage type 5 is an extended file, the form that has a resource fork. The two Finder
        // records are set just when the manifest lists them, so a file without them keeps the
        // builder's defaults.
        if (f["storage"].asInt() == 5) {
            file.resource = std::vector<uint8_t>(static_cast<size_t>(f["rsrc_size"].asInt()), 1);
            if (f.has("finder_info"))
                file.finderInfo = hex16(f["finder_info"].asString());
            if (f.has("ext_finder_info"))
                file.extendedFinderInfo = hex16(f["ext_finder_info"].asString());
        }
        file.fileType = static_cast<unsigned>(f["type"].asHex());
        file.auxType = static_cast<unsigned>(f["aux"].asHex());
        file.access = static_cast<unsigned>(f["access"].asHex());
        file.created = stamp(f["created"]);
        file.modified = stamp(f["modified"]);
    }
    // Building comes last, after the attributes are set through the references above. The callers
    // then ask the same builder for placements, which is why it is passed in by reference.
    return b.build();
}

// Bytes a writer may leave as it likes: name bytes past the name's length, the reserved bytes
// 0x11 to 0x17 of a subdirectory header.
bool ignored(const uint8_t* block, unsigned i, bool subdirectoryKey) {
    // The link pointers at the start of a block are compared in full.
    if (i < 4)
        return false;
    // Thirteen entries of 39 bytes follow the four link bytes and end at byte 510. Byte 511 works
    // out as entry 13, belongs to no entry, and is compared.
    unsigned entry = (i - 4) / 39, at = (i - 4) % 39;
    if (entry >= 13)
        return false;
    // The low four bits of an entry's first byte give the name's length. With a length of 5, bytes
    // 6 to 15 are skipped; with 0, as in a deleted entry, all 15 name bytes are.
    const uint8_t* e = block + 4 + entry * 39;
    if (at >= 1 && at <= 15 && at > (e[0] & 0x0Fu))
        return true;
    // Entry 0 is a header just in the key block of a directory. The volume header keeps its
    // modification stamp in this range, so callers pass false for the volume directory and those
    // bytes are compared.
    return subdirectoryKey && entry == 0 && at >= 0x11 && at <= 0x17;
}

// Neither vector is checked for length, so the block must lie inside both. ASSERT_EQ leaves this
// helper at the first differing byte, but the calling test goes on to its next block.
void expectSameBlock(const std::vector<uint8_t>& built, const std::vector<uint8_t>& real,
                     unsigned block, bool subdirectoryKey) {
    for (unsigned i = 0; i < 512; ++i) {
        // The real block decides what to skip. A wrong name length in the built block is still
        // caught, since the length byte itself is compared.
        if (ignored(real.data() + block * 512, i, subdirectoryKey))
            continue;
        ASSERT_EQ(built[block * 512 + i], real[block * 512 + i])
            << "block " << block << " byte " << i;
    }
}

} // namespace

// A volume of nested subdirectories that span several blocks, written by real ProDOS: the
// directory blocks (links, headers, parent pointers, entries) and the bit map come out the same.
TEST(ProDOSBuilder, RebuildsARealVolumeByteForByte) {
    PELLIX_REQUIRE_TESTDATA();
    const testsupport::Json* m = entry("prodos/simple-dir-test.po");
    ASSERT_NE(m, nullptr);
    std::vector<uint8_t> real = readImage("prodos/simple-dir-test.po");
    ProDOSBuilder b((*m)["volume_stored"].asString(),
                    static_cast<unsigned>((*m)["total_blocks"].asInt()));
    std::vector<uint8_t> built = rebuild(*m, real, b);
    // Has to stop the test when it fails, because the comparisons below index both images with the
    // same offsets.
    ASSERT_EQ(built.size(), real.size());

    // Blocks 2 to 5 hold the volume directory and block 6 the bit map. A bit map that matches
    // shows that the files took up the same blocks.
    for (unsigned block = 2; block <= 6; ++block)
        expectSameBlock(built, real, block, false);
    for (const testsupport::Json& f : (*m)["files"].items()) {
        if (f["kind"].asString() != "dir")
            continue;
        const Tools::ProDOSPlacement& p = b.placement(f["path"].asString());
        EXPECT_EQ(p.entryAddress, f["entry_address"].asInt()) << f["path"].asString();
        // Stops here if the chain has another length than the real one, before its blocks are
        // compared.
        ASSERT_EQ(p.directoryBlocks.size(), f["blocks_used"].asInt());
        // The first block of the chain is the key block, the one with the subdirectory header and
        // its reserved bytes.
        for (size_t i = 0; i < p.directoryBlocks.size(); ++i)
            expectSameBlock(built, real, p.directoryBlocks[i], i == 0);
    }
}

// Forked files as GS/OS writes them: the entry, the extended key block with both forks and
// the Finder-information records, lower-case bits on the volume and file names.
TEST(ProDOSBuilder, RebuildsRealForkedFilesByteForByte) {
    PELLIX_REQUIRE_TESTDATA();
    const testsupport::Json* m = entry("prodos/extended.do");
    ASSERT_NE(m, nullptr);
    // The image is stored in DOS sector order, while the manifest's entry addresses and the block
    // numbers used here count in ProDOS order. Without this step rebuild would read its header and
    // key pointers from the wrong places.
    std::vector<uint8_t> real = ProDOSBuilder::ProDOSOrder(readImage("prodos/extended.do"));
    ProDOSBuilder b((*m)["volume"].asString(), 280);
    std::vector<uint8_t> built = rebuild(*m, real, b);
    // Going to DOS order and back must restore the image, so the two conversions are checked as
    // inverses on a volume with real contents.
    EXPECT_EQ(ProDOSBuilder::ProDOSOrder(ProDOSBuilder::DOSOrder(built)), built);
    for (unsigned block = 2; block <= 6; ++block)
        expectSameBlock(built, real, block, false);
    for (const testsupport::Json& f : (*m)["files"].items()) {
        const Tools::ProDOSPlacement& p = b.placement(f["path"].asString());
        // The fork storage types and the key block comparison below make sense for an extended
        // file alone, so any other type ends the test.
        ASSERT_EQ(p.storageType, 5u);
        EXPECT_EQ(p.dataStorageType, f["data_storage"].asInt());
        EXPECT_EQ(p.resourceStorageType, f["rsrc_storage"].asInt());
        // For an extended file the key pointer leads to the block that describes both forks. The
        // built block number indexes both images, which works because the entries compared above
        // include the key pointer.
        expectSameBlock(built, real, p.keyPointer, false);
    }
}

// Every entry lands where real ProDOS put it, with the same stored fields, on volumes with
// dated sapling files too.
TEST(ProDOSBuilder, PlacesEntriesLikeRealVolumes) {
    PELLIX_REQUIRE_TESTDATA();
    for (const char* image : {"prodos/simple-dir-test.po", "prodos/dos.master17.po"}) {
        SCOPED_TRACE(image);
        const testsupport::Json* m = entry(image);
        ASSERT_NE(m, nullptr);
        std::vector<uint8_t> real = readImage(image);
        ProDOSBuilder b((*m)["volume_stored"].asString(),
                        static_cast<unsigned>((*m)["total_blocks"].asInt()));
        std::vector<uint8_t> built = rebuild(*m, real, b);
        for (const testsupport::Json& f : (*m)["files"].items()) {
            const Tools::ProDOSPlacement& p = b.placement(f["path"].asString());
            unsigned at = static_cast<unsigned>(f["entry_address"].asInt());
            // These are EXPECTs, so one misplaced entry does not hide the state of the others. The
            // byte loop below reads both images at the manifest's address, not at the builder's.
            EXPECT_EQ(p.entryAddress, at) << f["path"].asString();
            EXPECT_EQ(p.blocksUsed, f["blocks_used"].asInt()) << f["path"].asString();
            EXPECT_EQ(p.storageType, f["storage"].asInt()) << f["path"].asString();
            // Everything but the key pointer, whose value depends on where the real files'
            // blocks happened to be free, and the version bytes, which ProDOS 8 programs
            // set as they like when they hold no lower-case bits.
            const bool caseBits = real[at + 0x1D] & 0x80;
            for (unsigned i = 0; i < 39; ++i) {
                if (i == 0x11 || i == 0x12 || (!caseBits && (i == 0x1C || i == 0x1D)))
                    continue;
                // Bytes past the name's length may be left over from an older, longer name. Byte
                // 0, which holds the length, is compared first.
                if (i >= 1 && i <= 15 && i > (real[at] & 0x0Fu))
                    continue;
                EXPECT_EQ(built[at + i], real[at + i]) << f["path"].asString() << " " << i;
            }
        }
    }
}

TEST(ProDOSBuilder, RefusesWhatProDOSCannotStore) {
    struct Case {
        const char* what;
        void (*make)();
    };
    // Each lambda makes its own builder, so no case sees another's files. The cases without a
    // build() call must be refused by the constructor or by addFile; the first name has 16 letters
    // where ProDOS allows 15.
    const Case cases[] = {
        {"name too long", [] { ProDOSBuilder("V", 280).addFile("ABCDEFGHIJKLMNOP"); }},
        {"name with a space", [] { ProDOSBuilder("V", 280).addFile("A B"); }},
        {"name starting with a digit", [] { ProDOSBuilder("V", 280).addFile("1A"); }},
        {"same name twice, any case",
         [] {
             ProDOSBuilder b("V", 280);
             b.addFile("a");
             b.addFile("A");
         }},
        {"file used as a directory",
         [] {
             ProDOSBuilder b("V", 280);
             b.addFile("A");
             b.addFile("A/B");
         }},
        {"more than 51 volume entries",
         [] {
             // The volume directory has four blocks of 13 entries, 52 in all, and the header takes
             // one. That leaves 51 for files, so the 52nd must fail.
             ProDOSBuilder b("V", 280);
             for (int i = 0; i < 52; ++i)
                 b.addFile("F" + std::to_string(i));
             b.build();
         }},
        {"files larger than the volume",
         [] {
             // The data alone would need all 280 blocks, with nothing left for the directory, the
             // bit map or the file's index blocks.
             ProDOSBuilder b("V", 280);
             b.addFile("BIG", std::vector<uint8_t>(280 * 512));
             b.build();
         }},
        {"sparse block holding data",
         [] {
             // The file's 2048 bytes fill four blocks with ones. Calling block 1 sparse would drop
             // data that is not zero, so the builder must refuse.
             ProDOSBuilder b("V", 280);
             b.addFile("S", std::vector<uint8_t>(2048, 1)).dataLayout.sparseBlocks = {1};
             b.build();
         }},
        {"more than 65535 blocks", [] { ProDOSBuilder("V", 65536); }},
    };
    for (const Case& c : cases)
        EXPECT_THROW(c.make(), std::runtime_error) << c.what;
}

namespace {

// Holds a copy of the entry, because the vector it was read into is gone once walk returns from a
// subdirectory.
struct Walked {
    std::string path;
    FileEntry entry;
};

// Lists a directory first and then its contents, depth first, so the output order follows the
// order of entries on the disk.
void walk(Disk& disk, const std::vector<FileEntry>& entries, const std::string& prefix,
          std::vector<Walked>& out) {
    for (const FileEntry& e : entries) {
        out.push_back({prefix + e.name, e});
        if (e.storageType == 0xD) {
            std::vector<FileEntry> children;
            // On failure this leaves the current level alone; the callers carry on and the list
            // comes out short.
            ASSERT_EQ(disk.ReadDirectory(e.keyPointer, nullptr, &children), 1);
            walk(disk, children, prefix + e.name + "/", out);
        }
    }
}

// Hands the disk back through the reference because callers need it afterwards to read the forks
// of the listed entries. The checks are EXPECTs, since ASSERT cannot be used in a function that
// returns a value.
std::vector<Walked> walkImage(const std::string& path, std::shared_ptr<Disk>& disk) {
    auto device = Device::BlockDevice::Open(path.c_str(), File::ReadOnly,
                                            Device::BlockDevice::ImageType(path.c_str(), 0));
    disk = Disk::OpenFile(device);
    std::vector<FileEntry> root;
    EXPECT_EQ(disk->ReadVolume(nullptr, &root), 1);
    std::vector<Walked> out;
    walk(*disk, root, "", out);
    return out;
}

// Fork 0 is the data fork and fork 1 the resource fork. A negative error fails the test, and no
// data comes back as an empty string, so an empty file and a failed read differ by that failure
// alone.
std::string forkText(Disk& disk, const FileEntry& e, unsigned fork) {
    unsigned size = 0;
    int error = 0;
    std::unique_ptr<uint8_t[]> data(disk.ReadFile(e, fork, &size, &error));
    EXPECT_GE(error, 0) << e.name;
    return data ? std::string(reinterpret_cast<char*>(data.get()), size) : std::string();
}

} // namespace

// The README's sample volume holds every storage form, sparse files, a directory of more than
// one block and lower-case names, and all of it reads back.
TEST(ProDOSBuilder, SampleVolumeShowsEveryFormAndReadsBack) {
    std::string tool = testsupport::binaryDir() + "/mkprodos";
    if (::access(tool.c_str(), X_OK) != 0)
        GTEST_SKIP() << "mkprodos not built";
    testsupport::TempDir dir;
    std::string image = dir.file("sample.po");
    ASSERT_EQ(std::system((tool + " --sample " + image).c_str()), 0);
    std::shared_ptr<Disk> disk;
    std::vector<Walked> all = walkImage(image, disk);
    std::set<unsigned> storage;
    bool sparse = false, lowerCase = false, multiBlockDir = false;
    for (const Walked& w : all) {
        const FileEntry& e = w.entry;
        storage.insert(e.storageType);
        lowerCase |= std::string(e.name) != upperName(e.name);
        if (e.storageType == 0xD)
            multiBlockDir |= e.blocksUsed > 1;
        // A file without holes has at least one data block per 512 bytes, besides its index
        // blocks, so fewer blocks than that prove a hole. The test is strict: 3000 bytes need 6
        // data blocks, and one hole plus the index block still makes 6, which does not count.
        if (e.storageType == 2 || e.storageType == 3)
            sparse |= e.blocksUsed < (e.eof + 511) / 512;
        if (e.storageType != 0xD)
            forkText(*disk, e, 0);
        if (e.storageType == 5) {
            EXPECT_FALSE(forkText(*disk, e, 1).empty()) << w.path;
        }
    }
    // Compares the whole set, so a missing storage type fails and so does an unexpected one.
    EXPECT_EQ(storage, (std::set<unsigned>{1, 2, 3, 5, 0xD}));
    EXPECT_TRUE(sparse);
    EXPECT_TRUE(lowerCase);
    EXPECT_TRUE(multiBlockDir);
}

// A host directory tree becomes a volume with the same files and bytes.
TEST(ProDOSBuilder, CopiesAHostTree) {
    std::string tool = testsupport::binaryDir() + "/mkprodos";
    if (::access(tool.c_str(), X_OK) != 0)
        GTEST_SKIP() << "mkprodos not built";
    testsupport::TempDir dir;
    std::string tree = dir.file("Tree");
    std::filesystem::create_directories(tree + "/docs/deep");
    // 200000 bytes take 391 data blocks, more than the 256 that one index block can list, which
    // forces the tree form checked below as storage type 3.
    std::string big(200000, 'b');
    // Since 512 is not a multiple of 7, the changed bytes fall at different offsets in
    // neighbouring blocks. Blocks read back in the wrong order therefore show up.
    for (size_t i = 0; i < big.size(); i += 7)
        big[i] = static_cast<char>(i);
    testsupport::writeFile(tree + "/readme.txt", "hello\n");
    testsupport::writeFile(tree + "/docs/Big.bin", big);
    testsupport::writeFile(tree + "/docs/deep/empty", "");
    // The option text ends in a space because it is pasted straight into the command line. The big
    // file needs 394 blocks with its index blocks, and 560 leave room for it.
    for (const char* order : {"", "--dos-order --blocks 560 "}) {
        SCOPED_TRACE(order);
        // The suffix goes with the sector order, as walkImage has just the path from which to work
        // out the image type.
        std::string image = dir.file(*order ? "tree.do" : "tree.po");
        ASSERT_EQ(std::system((tool + " " + order + tree + " " + image).c_str()), 0);
        std::shared_ptr<Disk> disk;
        VolumeEntry volume;
        std::vector<Walked> all = walkImage(image, disk);
        ASSERT_EQ(disk->ReadVolume(&volume, nullptr), 1);
        EXPECT_STREQ(volume.name, "Tree");
        std::vector<std::string> paths;
        for (const Walked& w : all)
            paths.push_back(w.path);
        EXPECT_EQ(paths, (std::vector<std::string>{"docs", "docs/Big.bin", "docs/deep",
                                                   "docs/deep/empty", "readme.txt"}));
        // The path comparison above does not stop the test, so this keeps the indexes below in
        // range when the list has another length.
        if (all.size() == 5) {
            EXPECT_EQ(forkText(*disk, all[1].entry, 0), big);
            EXPECT_EQ(all[1].entry.storageType, 3u);
            EXPECT_EQ(forkText(*disk, all[3].entry, 0), "");
            EXPECT_EQ(forkText(*disk, all[4].entry, 0), "hello\n");
            EXPECT_EQ(all[4].entry.fileType, 0x04u);
        }
    }
}
