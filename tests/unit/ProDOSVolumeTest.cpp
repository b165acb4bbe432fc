// A ProDOS volume through the file-system-neutral interface: listings and lookups, what a stat
// shows, reads at every boundary of the storage forms (in place from a mapped image and copied
// from one that is not), attributes, damaged names and chains, and the real images of the
// manifest.

#include "ProDOS/ProDOSVolume.h"
#include "Device/BlockDevice.h"
#include "Pellix/Exception.h"
#include "ProDOS/DateTime.h"
#include "ProDOS/Disk.h"
#include "support/MemoryDevice.h"
#include "support/Patterns.h"
#include "support/Sha256.h"
#include "support/TestData.h"
#include "support/Thrown.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using ProDOS::ProDOSVolume;
using testsupport::errnoOf;
using testsupport::pattern;
using Tools::ProDOSBuilder;

namespace {

// One index block holds 256 block pointers, so a sapling reaches 256 * 512 = 131072 bytes. One
// byte more makes a file a tree, which is why this size and its neighbours keep coming back below.
constexpr size_t k128K = 128 * 1024;

std::string text(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

// Reads once and hands back the copied bytes, checking on the way that the length the result
// states is the length it delivers. A read past the end comes back short, so callers may ask for
// more than the file holds.
std::string read(FS::OpenFile& file, uint64_t offset, size_t size) {
    FS::ReadResult result;
    file.read(offset, size, result);
    EXPECT_EQ(result.size(), result.bytes().size());
    return result.bytes();
}

// The device both ways a daemon meets it: an image file the device maps (reads hand out its
// memory) and bytes a device only copies out.
enum class Backing { Mapped, Copied };

// The order of the members matters: they are destroyed from last to first, so the volume goes
// before its device and the device before the directory that holds the mapped file. Moving dir to
// the end would delete the image file while the device still has it open.
struct Opened {
    testsupport::TempDir dir;
    std::shared_ptr<Device::BlockDevice> device;
    std::unique_ptr<ProDOSVolume> volume;
};

// Puts the same image bytes behind either kind of device, so a difference between two runs of a
// test can only come from the path the reads take. Damage to an image has to be done before this
// call, since the bytes are written out or handed over here.
std::unique_ptr<Opened> open(const std::vector<uint8_t>& image, Backing backing) {
    auto o = std::make_unique<Opened>();
    if (backing == Backing::Mapped) {
        const std::string path = o->dir.file("volume.po");
        testsupport::writeFile(path, image.data(), image.size());
        o->device =
            Device::BlockDevice::Open(path.c_str(), File::ReadOnly, Device::kImageTypeProDOSOrder);
    } else {
        o->device = testsupport::MemoryDevice::Make(image);
    }
    o->volume = std::make_unique<ProDOSVolume>(o->device);
    return o;
}

// Every file of the built volume and the bytes it reads as.
std::map<std::string, std::vector<uint8_t>> contents() {
    // The sizes sit on both sides of each change of storage form. Up to 512 bytes one data block
    // is enough (seedling), 513 needs two and so an index block (sapling), k128K fills that index
    // block, and k128K + 1 needs a 257th data block and so a master index (tree). Tree.Big has
    // 307207 bytes, which is 601 data blocks spread over three index blocks.
    std::map<std::string, std::vector<uint8_t>> c = {
        {"Empty", {}},
        {"One", pattern(1, 1)},
        {"Seed.511", pattern(511, 2)},
        {"Seed.512", pattern(512, 3)},
        {"Sap.513", pattern(513, 4)},
        {"Sap.Full", pattern(k128K, 5)},
        {"Tree.Min", pattern(k128K + 1, 6)},
        {"Tree.Big", pattern(300 * 1024 + 7, 7)},
        {"Forked", pattern(700, 9)},
    };
    // Five blocks of which the middle three are zeros: the hole has stored data before and after
    // it, so a read across the file has to change from data to zeros and back.
    std::vector<uint8_t> sparse = pattern(5 * 512, 8);
    std::fill(sparse.begin() + 512, sparse.begin() + 4 * 512, 0);
    c["Sparse.Sap"] = sparse;
    // The first two index blocks' worth of data and the start of the third are zeros. The 1000
    // bytes of 'T' at the end touch only the last two blocks, 488 bytes in one and 512 in the
    // other.
    std::vector<uint8_t> sparseTree(3 * k128K, 0);
    std::fill(sparseTree.end() - 1000, sparseTree.end(), 'T');
    c["Sparse.Tree"] = sparseTree;
    return c;
}

// The order of the calls here becomes the order of the entries on disk, which the listing test
// spells out. The loop goes through a std::map and so adds the names sorted, then come the files
// that need more than a name and data. A file added here also changes the counts the tests expect:
// 15 entries in the root and 41 in Many.
void fill(ProDOSBuilder& b) {
    for (const auto& [name, data] : contents()) {
        // Forked is left to the block below because it carries a second fork. Only names that
        // begin with "Sparse" have their zero blocks left out of the image; rfind with position 0
        // is a prefix test.
        if (name != "Forked")
            b.addFile(name, data).dataLayout.sparseZeroBlocks = name.rfind("Sparse", 0) == 0;
    }
    // Each reference that addFile returns is finished with before the next addFile, so nothing
    // here depends on whether adding a file moves the earlier ones.
    auto& forked = b.addFile("Forked", pattern(700, 9));
    forked.resource = pattern(2000, 10);
    // Only the first 8 of the 16 bytes are given, the rest are zero. They are a stored type and
    // creator, which the attribute test expects to win over the pair derived from the file type.
    forked.finderInfo = std::array<uint8_t, 16>{'T', 'E', 'X', 'T', 'M', 'A', 'C', 'S'};
    forked.fileType = 0x04;
    // A resource fork that is present but empty. It must show up as an attribute of length 0,
    // unlike a file with no such fork, where the attribute is absent.
    b.addFile("Forked.Plain", pattern(10, 11)).resource = std::vector<uint8_t>{};
    b.addFile("Read.Me", "Hello\r").fileType = 0x04;
    auto& gif = b.addFile("Picture", pattern(100, 12));
    gif.fileType = 0xC0;
    gif.auxType = 0x8006;
    // Counting from 1001 keeps the names equally long. With the header, the 40 files and Inner
    // there are 42 slots to fill at 13 to a block, so the directory runs over four blocks and the
    // tests have a chain to follow and to damage.
    for (unsigned i = 1; i <= 40; ++i)
        b.addFile("Many/F" + std::to_string(1000 + i), "file " + std::to_string(i) + "\r");
    // Naming only the leaf makes the builder create Inner and Deep on the way, which gives
    // directories with a single entry.
    b.addFile("Many/Inner/Deep/Leaf", "leaf\r");
}

// Expected dates go through the library's own conversion. The tests thus check which stored stamp
// ends up in which field, not the conversion or the time zone.
time_t unixTime(Tools::ProDOSStamp s) {
    return ProDOS::DateTime(s.date, s.time).toUnix();
}

} // namespace

// Runs each test below twice, once on a mapped device and once on a copying one, over a freshly
// built volume. The tests compare the volume's answers with the places the builder reports for
// what it wrote.
class ProDOSVolumeBuilt : public testing::TestWithParam<Backing> {
protected:
    // The image has to be built before anything is opened or any placement is asked for. The plain
    // volume pointer is only a shorthand: opened owns the object and must outlive its use.
    void SetUp() override {
        fill(builder);
        image = builder.build();
        opened = open(image, GetParam());
        volume = opened->volume.get();
    }
    // A node's id is the byte offset of its directory entry in the image, so the builder's
    // placement gives the expected id directly. The root has no such entry and goes by FS::kRootId
    // instead.
    FS::NodeId id(const std::string& path) const { return builder.placement(path).entryAddress; }

    ProDOSBuilder builder{"Test.Vol", 1600};
    std::vector<uint8_t> image;
    std::unique_ptr<Opened> opened;
    ProDOSVolume* volume = nullptr;
};

TEST_P(ProDOSVolumeBuilt, ListsEntriesInDiskOrderByTheirAddresses) {
    EXPECT_EQ(volume->name(), "Test.Vol");
    std::shared_ptr<const FS::Directory> root = volume->directory(FS::kRootId);
    std::vector<std::string> names;
    for (const FS::DirectoryEntry& e : root->entries()) {
        names.push_back(e.name);
        EXPECT_EQ(e.id, id(e.name)) << e.name;
        EXPECT_EQ(e.kind, e.name == "Many" ? FS::NodeKind::Directory : FS::NodeKind::File);
    }
    // The order in which fill() added the files: the sorted names of contents() without Forked,
    // then the five added one by one. Many comes last because its first file is added after
    // Picture.
    const std::vector<std::string> expected = {"Empty",    "One",      "Sap.513",    "Sap.Full",
                                               "Seed.511", "Seed.512", "Sparse.Sap", "Sparse.Tree",
                                               "Tree.Big", "Tree.Min", "Forked",     "Forked.Plain",
                                               "Read.Me",  "Picture",  "Many"};
    EXPECT_EQ(names, expected);
    // Built once and kept.
    EXPECT_EQ(volume->directory(FS::kRootId), root);

    std::shared_ptr<const FS::Directory> many = volume->directory(id("Many"));
    // 40 files and the directory Inner. The header in the first slot of the key block is not an
    // entry and must not be counted. The assertion stops the test before the fixed indexes below
    // could run past the end.
    ASSERT_EQ(many->entries().size(), 41u);
    EXPECT_EQ(many->entries()[39].name, "F1040");
    EXPECT_EQ(many->entries()[40].name, "Inner");
    EXPECT_EQ(volume->directory(id("Many/Inner/Deep"))->entries().at(0).name, "Leaf");
}

TEST_P(ProDOSVolumeBuilt, LooksUpNamesInAnyLetterCase) {
    // The misses each have their own reason: "Read.M" is only the beginning of a name, "F1001"
    // exists but in Many and not in the root, and the long name has more than the 15 characters a
    // ProDOS name can have. The last row passes the bare number 1 as the parent and still expects
    // an entry of the root.
    const struct {
        FS::NodeId parent;
        const char* name;
        const char* path; // null: not found
    } cases[] = {
        {FS::kRootId, "Read.Me", "Read.Me"},
        {FS::kRootId, "READ.ME", "Read.Me"},
        {FS::kRootId, "read.me", "Read.Me"},
        {FS::kRootId, "Read.M", nullptr},
        {FS::kRootId, "F1001", nullptr},
        {FS::kRootId, "", nullptr},
        {FS::kRootId, "A.VERY.LONG.NAME.OF.MORE.THAN.15", nullptr},
        {1, "many", "Many"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FS::NodeInfo> found = volume->lookup(c.parent, c.name);
        // Both directions are checked here, a name that should be missing as well as one that
        // should be found, so the dereference below runs only on a value that is there.
        ASSERT_EQ(found.has_value(), c.path != nullptr);
        if (c.path) {
            EXPECT_EQ(found->id, id(c.path));
        }
    }
    const FS::NodeId many = id("Many");
    EXPECT_EQ(volume->lookup(many, "f1040")->id, id("Many/F1040"));
    EXPECT_EQ(volume->lookup(id("Many/Inner"), "DEEP")->kind, FS::NodeKind::Directory);
    // A file as the parent is an error, not a name that was not found, so the call throws where
    // the misses above return an empty optional.
    EXPECT_EQ(errnoOf([&] { volume->lookup(id("One"), "x"); }), ENOTDIR);
}

TEST_P(ProDOSVolumeBuilt, StatShowsModesLinksSizesBlocksAndDates) {
    const FS::NodeInfo root = volume->info(FS::kRootId);
    EXPECT_EQ(root.id, FS::kRootId);
    EXPECT_EQ(root.kind, FS::NodeKind::Directory);
    EXPECT_EQ(root.permissions, 0755u);
    EXPECT_EQ(root.links, 15u + 1);
    // The volume directory's four blocks.
    EXPECT_EQ(root.blocks, 4u);
    EXPECT_EQ(root.size, 4u * 512);
    EXPECT_EQ(root.modified, unixTime(builder.volumeModified));
    EXPECT_EQ(root.accessed, unixTime(builder.volumeModified));
    EXPECT_EQ(root.changed, unixTime(builder.volumeCreated));

    const time_t modified = unixTime(Tools::ProDOSStamp::Make(2024, 5, 17, 11, 45));
    const time_t created = unixTime(Tools::ProDOSStamp::Make(2024, 5, 17, 10, 30));
    for (const auto& [name, data] : contents()) {
        SCOPED_TRACE(name);
        const FS::NodeInfo info = volume->info(id(name));
        EXPECT_EQ(info.id, id(name));
        EXPECT_EQ(info.kind, FS::NodeKind::File);
        EXPECT_EQ(info.permissions, 0644u);
        EXPECT_EQ(info.links, 1u);
        EXPECT_EQ(info.size, data.size());
        // Index blocks and, for a forked file, both forks and the extended key block count.
        EXPECT_EQ(info.blocks, builder.placement(name).blocksUsed);
        EXPECT_EQ(info.modified, modified);
        EXPECT_EQ(info.accessed, modified);
        EXPECT_EQ(info.changed, created);
    }
    EXPECT_EQ(volume->info(id("Sap.513")).blocks, 3u);
    EXPECT_GE(volume->info(id("Forked")).blocks, 1u + 2 + 4);

    const Tools::ProDOSPlacement& many = builder.placement("Many");
    ASSERT_GT(many.directoryBlocks.size(), 2u);
    const FS::NodeInfo dir = volume->info(id("Many"));
    EXPECT_EQ(dir.kind, FS::NodeKind::Directory);
    EXPECT_EQ(dir.permissions, 0755u);
    EXPECT_EQ(dir.links, 41u + 1);
    EXPECT_EQ(dir.size, many.directoryBlocks.size() * 512);
    EXPECT_EQ(dir.blocks, many.directoryBlocks.size());
    EXPECT_EQ(volume->info(id("Many/Inner/Deep")).size, 512u);
    EXPECT_EQ(volume->info(id("Many/Inner/Deep")).links, 2u);
    // A lookup shows what a stat shows.
    const std::optional<FS::NodeInfo> found = volume->lookup(FS::kRootId, "MANY");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, dir.size);
    EXPECT_EQ(found->links, dir.links);
}

// Compares each read with the same slice of the expected bytes, for offsets and lengths that fall
// on and around the block and index block limits. On a mapped device it also checks where the
// returned pieces point.
TEST_P(ProDOSVolumeBuilt, ReadsAtEveryBoundary) {
    // blockData gives an address only when the device has the image in memory. That address and
    // the image size bound the range in which pieces served in place must lie; for a copying
    // device end stays null and the range check is skipped.
    const uint8_t* first = opened->device->blockData(0);
    EXPECT_EQ(first != nullptr, GetParam() == Backing::Mapped);
    const uint8_t* end = first ? first + image.size() : nullptr;
    for (const auto& [name, data] : contents()) {
        SCOPED_TRACE(name);
        std::unique_ptr<FS::OpenFile> file = volume->open(id(name));
        ASSERT_EQ(file->size(), data.size());
        const std::string whole = text(data);
        // Asks for 100 bytes more than there are: the result must stop at the end of the file.
        // Comparing inside EXPECT_TRUE keeps a failure from printing hundreds of kilobytes.
        EXPECT_TRUE(read(*file, 0, data.size() + 100) == whole);
        const uint64_t size = data.size();
        // The fixed offsets lie just before, on and after a block limit and the reach of one index
        // block. The last ones follow the file: its final byte, its end, one past it, and an
        // offset far beyond any ProDOS length. From the end onwards the answer is an empty read,
        // not an error. For the empty file size - 1 would wrap around, hence the test for 0.
        for (uint64_t offset :
             {uint64_t{0}, uint64_t{1}, uint64_t{511}, uint64_t{512}, uint64_t{513},
              uint64_t{k128K - 1}, uint64_t{k128K}, uint64_t{k128K + 1}, size ? size - 1 : 0, size,
              size + 1, uint64_t{1} << 40}) {
            for (size_t n : {size_t{1}, size_t{512}, size_t{4096}, k128K}) {
                SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(n));
                FS::ReadResult result;
                file->read(offset, n, result);
                // substr throws when the offset lies past the end, so those offsets are sorted out
                // first. A length that runs past the end is simply cut, as the read must cut it.
                const std::string want = offset < size ? whole.substr(offset, n) : "";
                ASSERT_EQ(result.size(), want.size());
                ASSERT_TRUE(result.bytes() == want);
                // In place from a mapped image: no byte of it is copied.
                if (!end)
                    continue;
                for (const iovec& piece : result.pieces()) {
                    const auto* at = static_cast<const uint8_t*>(piece.iov_base);
                    // A sparse block has no bytes in the image, so its zeros have to come from
                    // elsewhere. A piece may therefore lie outside the mapping only if it is zeros
                    // throughout.
                    const bool zeros =
                        std::all_of(at, at + piece.iov_len, [](uint8_t b) { return b == 0; });
                    EXPECT_TRUE(zeros || (at >= first && at + piece.iov_len <= end));
                }
            }
        }
    }
    // Several threads may read one open file at once.
    std::unique_ptr<FS::OpenFile> big = volume->open(id("Tree.Big"));
    const std::string bigText = text(contents().at("Tree.Big"));
    std::vector<std::thread> readers;
    std::atomic<unsigned> wrong{0};
    for (unsigned t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            // Each thread has its own result and shares only the open file. The result is used
            // again for each read, so a read has to replace what the one before it left there.
            FS::ReadResult result;
            // The start differs by thread, and a step of 7777 is no multiple of 512, so reads
            // begin at changing places within a block. With 5000 bytes each they also cross block
            // limits, and the last ones are cut at the end of the file.
            for (uint64_t offset = t * 1000; offset < bigText.size(); offset += 7777) {
                big->read(offset, 5000, result);
                if (result.bytes() != bigText.substr(offset, 5000))
                    ++wrong;
            }
        });
    for (std::thread& r : readers)
        r.join();
    // The threads only count mismatches in an atomic; the one expectation is made here, after the
    // joins, when no thread can still add to it.
    EXPECT_EQ(wrong.load(), 0u);
}

// A directory opened as a file gives EISDIR, and a file listed as a directory gives ENOTDIR.
TEST_P(ProDOSVolumeBuilt, OpensFilesOnly) {
    EXPECT_EQ(errnoOf([&] { volume->open(FS::kRootId); }), EISDIR);
    EXPECT_EQ(errnoOf([&] { volume->open(id("Many")); }), EISDIR);
    EXPECT_EQ(errnoOf([&] { volume->directory(id("One")); }), ENOTDIR);
    // A forked file opens as its data fork.
    EXPECT_EQ(read(*volume->open(id("Forked")), 0, 1000), text(pattern(700, 9)));
    EXPECT_EQ(volume->open(id("Forked.Plain"))->size(), 10u);
}

TEST_P(ProDOSVolumeBuilt, AttributesInTheirOrderWithTheirValues) {
    using V = ProDOSVolume;
    // The names are compared in order. File type and auxiliary type come first, a resource fork
    // appears only on a forked file and before the Finder info, and the text encoding, charset and
    // MIME type follow from the file type. Picture has a MIME type but no charset, and a directory
    // has no attributes at all.
    const struct {
        const char* path;
        std::vector<std::string> names;
    } lists[] = {
        {"One", {V::kFileTypeAttribute, V::kAuxTypeAttribute, V::kFinderInfoAttribute}},
        {"Read.Me",
         {V::kFileTypeAttribute, V::kAuxTypeAttribute, V::kFinderInfoAttribute,
          V::kTextEncodingAttribute, V::kCharsetAttribute, V::kMimeTypeAttribute}},
        {"Forked",
         {V::kFileTypeAttribute, V::kAuxTypeAttribute, V::kResourceForkAttribute,
          V::kFinderInfoAttribute, V::kTextEncodingAttribute, V::kCharsetAttribute,
          V::kMimeTypeAttribute}},
        {"Picture",
         {V::kFileTypeAttribute, V::kAuxTypeAttribute, V::kFinderInfoAttribute,
          V::kMimeTypeAttribute}},
        {"Many", {}},
    };
    for (const auto& l : lists) {
        SCOPED_TRACE(l.path);
        EXPECT_EQ(volume->attributeNames(id(l.path)), l.names);
    }
    EXPECT_TRUE(volume->attributeNames(FS::kRootId).empty());

    const std::string resource = text(pattern(2000, 10));
    // The attribute has 32 bytes, of which the builder was given 8 that are not zero. The others
    // must read as zero.
    std::string finder(32, '\0');
    finder.replace(0, 8, "TEXTMACS");
    // An absent value means the file has no such attribute, while an empty string means it has one
    // of length 0, as with the resource fork of Forked.Plain. The auxiliary type is stored low
    // byte first, so 0x8006 reads as 06 80. Values that contain zero bytes are given with their
    // length, since a plain literal would end at the first of them.
    const struct {
        const char* path;
        const char* name;
        std::optional<std::string> value;
    } values[] = {
        {"One", V::kFileTypeAttribute, std::string("\x06", 1)},
        {"Picture", V::kAuxTypeAttribute, std::string("\x06\x80", 2)},
        {"Picture", V::kMimeTypeAttribute, std::string("image/gif")},
        {"Picture", V::kCharsetAttribute, std::nullopt},
        {"Read.Me", V::kTextEncodingAttribute, std::string("MACINTOSH;0")},
        {"Read.Me", V::kCharsetAttribute, std::string("macintosh")},
        {"Read.Me", V::kMimeTypeAttribute, std::string("text/plain")},
        {"Read.Me", V::kFinderInfoAttribute, std::string("TEXTpdos") + std::string(24, '\0')},
        {"One", V::kFinderInfoAttribute,
         std::string("p\x06\x00\x00pdos", 8) + std::string(24, '\0')},
        {"One", V::kResourceForkAttribute, std::nullopt},
        {"One", "user.other", std::nullopt},
        {"Forked", V::kResourceForkAttribute, resource},
        {"Forked", V::kFinderInfoAttribute, finder},
        {"Forked.Plain", V::kResourceForkAttribute, std::string()},
        // No type and creator stored: those the file type stands for.
        {"Forked.Plain", V::kFinderInfoAttribute,
         std::string("p\x06\x00\x00pdos", 8) + std::string(24, '\0')},
        {"Many", V::kFileTypeAttribute, std::nullopt},
    };
    for (const auto& v : values) {
        SCOPED_TRACE(std::string(v.path) + " " + v.name);
        std::string got;
        std::optional<uint64_t> length = volume->attribute(id(v.path), v.name, &got);
        ASSERT_EQ(length.has_value(), v.value.has_value());
        if (!v.value)
            continue;
        EXPECT_EQ(*length, v.value->size());
        EXPECT_TRUE(got == *v.value);
        // With no place to put the value the call returns the length alone, and that must match
        // the length of the full answer.
        EXPECT_EQ(volume->attribute(id(v.path), v.name, nullptr), length);
    }
    EXPECT_FALSE(volume->attribute(FS::kRootId, V::kFileTypeAttribute, nullptr));
}

TEST_P(ProDOSVolumeBuilt, StatfsFigures) {
    const FS::VolumeStats stats = volume->stats();
    EXPECT_EQ(stats.blockSize, 512u);
    EXPECT_EQ(stats.blocks, 1600u);
    // Some of the bit map's blocks are free (their count is checked below and against the
    // independent check's on the shared images).
    EXPECT_GT(stats.freeBlocks, 0u);
    EXPECT_LT(stats.freeBlocks, stats.blocks);
    EXPECT_EQ(stats.availableBlocks, stats.freeBlocks);
    EXPECT_EQ(stats.files, 0u);
    EXPECT_EQ(stats.freeFiles, 0xFFFFFFFFu);
    EXPECT_EQ(stats.nameMax, 15u);
    EXPECT_TRUE(stats.readOnly);
}

// A blank volume's free blocks: all but the two boot blocks, the four of the volume directory and
// the bit map's own, counted over the volume's blocks only; none when the map lies off the disk.
TEST(ProDOSVolume, StatfsCountsTheBitmapsFreeBlocks) {
    const struct {
        unsigned blocks;
        unsigned bitmapPointer; // 0: as built
        unsigned free;
    } cases[] = {
        {280, 0, 273},
        {283, 0, 276},   // the map's last byte is partly past the volume
        {4097, 0, 4089}, // two blocks of map
        {280, 9999, 0},  // a map off the disk
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocks);
        std::vector<uint8_t> image = ProDOSBuilder("Blank", c.blocks).build();
        if (c.bitmapPointer) {
            image[1024 + 4 + 0x23] = c.bitmapPointer & 0xFF;
            image[1024 + 4 + 0x24] = c.bitmapPointer >> 8;
        }
        ProDOSVolume volume(testsupport::MemoryDevice::Make(image));
        EXPECT_EQ(volume.stats().freeBlocks, c.free);
    }
}

INSTANTIATE_TEST_SUITE_P(Backings, ProDOSVolumeBuilt,
                         testing::Values(Backing::Mapped, Backing::Copied),
                         [](const testing::TestParamInfo<Backing>& info) {
                             // This becomes the end of each test's name, so a failure or a filter
                             // tells which kind of device was in use.
                             return info.param == Backing::Mapped ? "Mapped" : "Copied";
                         });

namespace {

// A built volume with bytes changed at places the builder reports.
struct Damaged {
    ProDOSBuilder builder{"Damaged", 1600};
    std::vector<uint8_t> image;

    Damaged() {
        fill(builder);
        image = builder.build();
    }
    // The same number serves as an index into image and, through id(), as the node id, because an
    // id is the entry's byte offset. The builder keeps reporting the original places after the
    // image has been damaged.
    size_t entry(const std::string& path) const { return builder.placement(path).entryAddress; }
    FS::NodeId id(const std::string& path) const { return entry(path); }
    // ProDOS stores numbers low byte first. at() throws if a placement is wrong and would lead
    // outside the image.
    void put16(size_t at, unsigned v) {
        image.at(at) = static_cast<uint8_t>(v);
        image.at(at + 1) = static_cast<uint8_t>(v >> 8);
    }
    // The first byte of an entry has the storage type in its high half and the name length in its
    // low half. Storing "A/B" over Seed.511, a seedling with 8 characters, turns 0x18 into 0x13.
    // The length must stay at 15 or less or it would spill into the storage type. Bytes of the old
    // name beyond the new length remain but no longer count.
    void setName(const std::string& path, const std::string& stored) {
        const size_t at = entry(path);
        image[at] = static_cast<uint8_t>((image[at] & 0xF0) | stored.size());
        std::memcpy(&image[at + 1], stored.data(), stored.size());
        put16(at + 0x1C, 0); // no lower-case bits
    }
    // Changes the high half only and keeps the name length: storage type 4 on One turns 0x13 into
    // 0x43, and the entry is still listed as One.
    void setStorage(const std::string& path, unsigned storage) {
        const size_t at = entry(path);
        image[at] = static_cast<uint8_t>((storage << 4) | (image[at] & 0x0F));
    }
    // The two bytes at 0x11 are the key pointer: the data block of a seedling, the index block of
    // a sapling or tree, the extended key block of a forked file, or the first block of a
    // subdirectory.
    void setKey(const std::string& path, unsigned key) { put16(entry(path) + 0x11, key); }
    // The length takes three bytes. 1500 is 0x0005DC and is stored as DC 05 00; 134072 is 0x020BB8
    // and is stored as B8 0B 02. Storage type and blocks stay as they were, so the entry can claim
    // more than its storage form reaches.
    void setEof(const std::string& path, unsigned eof) {
        put16(entry(path) + 0x15, eof & 0xFFFF);
        image.at(entry(path) + 0x17) = static_cast<uint8_t>(eof >> 16);
    }
};

} // namespace

// Names no Linux name can hold as stored are listed visibly, and each is found by the name it is
// listed under; what it names reads as before.
TEST(ProDOSVolume, DamagedNamesAreListedAndReachable) {
    Damaged d;
    const struct {
        const char* path;
        std::string stored;
        std::string shown;
    } cases[] = {
        {"Seed.511", "A/B", "A_B"},
        {"Seed.512", std::string("C\0D", 3),
         "C\xE2\x90\x80"
         "D"},
        {"Sap.513", "E\nF",
         "E\xE2\x90\x8A"
         "F"},
        {"One", "G\xFFH", "G\\xffH"},
    };
    for (const auto& c : cases)
        d.setName(c.path, c.stored);
    auto o = open(d.image, Backing::Mapped);
    std::shared_ptr<const FS::Directory> root = o->volume->directory(FS::kRootId);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const FS::DirectoryEntry* listed = root->find(c.shown);
        ASSERT_NE(listed, nullptr);
        EXPECT_EQ(listed->name, c.shown);
        EXPECT_EQ(listed->id, d.id(c.path));
        std::optional<FS::NodeInfo> found = o->volume->lookup(FS::kRootId, c.shown);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->id, d.id(c.path));
        EXPECT_EQ(found->size, contents().at(c.path).size());
        EXPECT_EQ(read(*o->volume->open(found->id), 0, 1000), text(contents().at(c.path)));
    }
    EXPECT_EQ(root->entries().size(), 15u);
}

TEST(ProDOSVolume, DamagedEntriesAnswerAsTheDaemonDid) {
    // damage changes the image before it is opened, and check then questions the opened volume.
    // The split matters because a volume keeps what it has read, so later damage might not be
    // seen.
    struct Case {
        const char* what;
        std::function<void(Damaged&)> damage;
        std::function<void(Damaged&, ProDOSVolume&)> check;
    };
    const Case cases[] = {
        {"a directory chain that loops: listing and lookup fail, the stat counts each block once",
         [](Damaged& d) {
             // Bytes 2 and 3 of a directory block point to the next one. The last block now leads
             // back to the first, so simply following the pointers would never end.
             const auto& blocks = d.builder.placement("Many").directoryBlocks;
             d.put16(size_t{blocks.back()} * 512 + 2, blocks.front());
         },
         [](Damaged& d, ProDOSVolume& v) {
             EXPECT_EQ(errnoOf([&] { v.directory(d.id("Many")); }), EIO);
             // Asked a second time on purpose: a listing that failed must not be kept and handed
             // out as if it had been read.
             EXPECT_EQ(errnoOf([&] { v.directory(d.id("Many")); }), EIO);
             EXPECT_EQ(errnoOf([&] { v.lookup(d.id("Many"), "F1001"); }), EIO);
             const size_t blocks = d.builder.placement("Many").directoryBlocks.size();
             EXPECT_EQ(v.info(d.id("Many")).size, blocks * 512);
             // Inner is still reachable because its id leads straight to its entry, without the
             // damaged listing of Many.
             EXPECT_EQ(v.directory(d.id("Many/Inner"))->entries().size(), 1u);
         }},
        {"a chain that leads off the volume",
         [](Damaged& d) {
             const auto& blocks = d.builder.placement("Many").directoryBlocks;
             // Block 60000 lies outside the 1600 blocks of the volume. Two blocks of the chain can
             // still be read, which is the 2 * 512 that the stat shows.
             d.put16(size_t{blocks[1]} * 512 + 2, 60000);
         },
         [](Damaged& d, ProDOSVolume& v) {
             // F1001 stands in the first block, which is intact, and still is not found: a lookup
             // needs the full listing, and that fails if any part of the chain does.
             EXPECT_EQ(errnoOf([&] { v.lookup(d.id("Many"), "F1001"); }), EIO);
             EXPECT_EQ(v.info(d.id("Many")).size, 2u * 512);
         }},
        {"a subdirectory key block beyond the volume: not found, stat fails",
         [](Damaged& d) { d.setKey("Many", 65000); },
         [](Damaged& d, ProDOSVolume& v) {
             // The lookup from the parent says "not found" where questions put to the node itself
             // throw EIO. The cases below keep the same difference.
             EXPECT_FALSE(v.lookup(FS::kRootId, "Many"));
             EXPECT_EQ(errnoOf([&] { v.info(d.id("Many")); }), EIO);
             EXPECT_EQ(errnoOf([&] { v.directory(d.id("Many")); }), EIO);
         }},
        {"a subdirectory whose key block holds no header",
         [](Damaged& d) { d.setKey("Many", d.builder.placement("One").keyPointer); },
         [](Damaged& d, ProDOSVolume& v) {
             // The key now points to the data block of One, which is on the volume and can be read
             // but is no directory block. The failure thus comes from the contents, not from the
             // device.
             EXPECT_FALSE(v.lookup(FS::kRootId, "Many"));
             EXPECT_EQ(errnoOf([&] { v.directory(d.id("Many")); }), EIO);
         }},
        {"a storage type that is no file's: listed, not found, no attributes",
         [](Damaged& d) { d.setStorage("One", 4); },
         [](Damaged& d, ProDOSVolume& v) {
             // A listing needs only the name and the address of an entry, so it still shows One;
             // anything that depends on the storage form fails or finds nothing.
             EXPECT_NE(v.directory(FS::kRootId)->find("One"), nullptr);
             EXPECT_FALSE(v.lookup(FS::kRootId, "One"));
             EXPECT_EQ(errnoOf([&] { v.info(d.id("One")); }), EIO);
             EXPECT_EQ(errnoOf([&] { v.open(d.id("One")); }), EIO);
             EXPECT_TRUE(v.attributeNames(d.id("One")).empty());
             EXPECT_TRUE(v.lookup(FS::kRootId, "Seed.511"));
         }},
        {"a forked file whose extended key block lies beyond the volume",
         [](Damaged& d) { d.setKey("Forked", 64000); },
         [](Damaged& d, ProDOSVolume& v) {
             EXPECT_FALSE(v.lookup(FS::kRootId, "Forked"));
             EXPECT_EQ(errnoOf([&] { v.open(d.id("Forked")); }), EIO);
             // The names come from the entry alone, so all seven are still listed. Finder info and
             // resource fork need the extended key block and fail when their values are asked for,
             // while the file type, one byte of the entry, is still answered.
             EXPECT_EQ(v.attributeNames(d.id("Forked")).size(), 7u);
             EXPECT_EQ(errnoOf([&] {
                           v.attribute(d.id("Forked"), ProDOSVolume::kFinderInfoAttribute, nullptr);
                       }),
                       EIO);
             EXPECT_EQ(errnoOf([&] {
                           v.attribute(d.id("Forked"), ProDOSVolume::kResourceForkAttribute,
                                       nullptr);
                       }),
                       EIO);
             EXPECT_EQ(v.attribute(d.id("Forked"), ProDOSVolume::kFileTypeAttribute, nullptr), 1u);
         }},
        {"lengths past what a seedling and a sapling reach read as zeros there",
         [](Damaged& d) {
             // A seedling has one block, so bytes 512 to 1499 have nothing behind them, and a
             // sapling's index block ends at 128 KB, so the last 3000 bytes of Sap.Full have no
             // pointer. The blocks themselves are untouched.
             d.setEof("Seed.512", 1500);
             d.setEof("Sap.Full", k128K + 3000);
         },
         [](Damaged& d, ProDOSVolume& v) {
             std::string seed = text(contents().at("Seed.512"));
             seed.resize(1500, '\0');
             EXPECT_TRUE(read(*v.open(d.id("Seed.512")), 0, 4096) == seed);
             EXPECT_TRUE(read(*v.open(d.id("Seed.512")), 700, 10) == std::string(10, '\0'));
             std::string sap = text(contents().at("Sap.Full"));
             sap.resize(k128K + 3000, '\0');
             EXPECT_TRUE(read(*v.open(d.id("Sap.Full")), 0, k128K + 3000) == sap);
             // This read crosses the limit: 10 bytes of stored data, then 10 zeros.
             EXPECT_TRUE(read(*v.open(d.id("Sap.Full")), k128K - 10, 20) ==
                         sap.substr(k128K - 10, 20));
         }},
        {"a data block beyond the volume fails the read alone",
         [](Damaged& d) { d.setKey("One", 60000); },
         [](Damaged& d, ProDOSVolume& v) {
             // Opening a seedling does not touch its data block, so the bad pointer shows only
             // when a byte is read.
             std::unique_ptr<FS::OpenFile> one = v.open(d.id("One"));
             FS::ReadResult result;
             EXPECT_EQ(errnoOf([&] { one->read(0, 1, result); }), EIO);
             EXPECT_EQ(read(*v.open(d.id("Seed.511")), 0, 511), text(contents().at("Seed.511")));
         }},
        {"a seedling whose key pointer is 0 is one sparse block",
         [](Damaged& d) {
             // A pointer of 0 stands for a block that is not stored, and must not be taken as the
             // address of block 0.
             d.setKey("Seed.511", 0);
             // Block 0 holds the boot code: what a read of it would give.
             for (size_t i = 0; i < 512; ++i)
                 d.image[i] = static_cast<uint8_t>(0xB0 + i);
         },
         [](Damaged& d, ProDOSVolume& v) {
             // Asks for 4096 bytes and must get 511 zeros: the length still comes from the entry,
             // although no block is stored.
             EXPECT_TRUE(read(*v.open(d.id("Seed.511")), 0, 4096) == std::string(511, '\0'));
             // The library's whole-file read agrees.
             FileEntry e{};
             std::vector<FileEntry> entries;
             // Lists the volume through the disk library to get its own form of the entry, then
             // picks the one at the same address. The check of the key pointer shows that the
             // damaged entry was the one found, or at least that its pointer reads as 0.
             ASSERT_GE(v.disk()->ReadVolume(nullptr, &entries), 0);
             for (const FileEntry& listed : entries)
                 if (listed.address == d.id("Seed.511"))
                     e = listed;
             ASSERT_EQ(e.keyPointer, 0u);
             unsigned size = 0;
             int error = 0;
             // The returned array is owned by the caller, hence the unique_ptr.
             std::unique_ptr<uint8_t[]> whole(v.disk()->ReadFile(e, 0, &size, &error));
             ASSERT_TRUE(whole);
             EXPECT_EQ(std::string(reinterpret_cast<char*>(whole.get()), size),
                       std::string(511, '\0'));
             // Filled with 0xEE beforehand, so zeros afterwards prove that the call wrote them.
             // The full block is compared, including the byte past the file's length of 511.
             std::vector<uint8_t> buffer(512, 0xEE);
             ASSERT_GE(v.disk()->ReadFile(e, buffer.data()), 0);
             EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (Backing backing : {Backing::Mapped, Backing::Copied}) {
            // Built anew for each backing, so the damage of one case never adds to that of
            // another.
            Damaged d;
            c.damage(d);
            auto o = open(d.image, backing);
            c.check(d, *o->volume);
            // Whatever went wrong, the root still answers.
            EXPECT_EQ(o->volume->directory(FS::kRootId)->entries().size(), 15u);
        }
    }
}

TEST(ProDOSVolume, NodesNoEntryCanHaveFailWithEIO) {
    Damaged d;
    auto o = open(d.image, Backing::Copied);
    ProDOSVolume& v = *o->volume;
    // The first offset is just one byte too far: an entry has 39 bytes, and 474 + 39 is 513. The
    // other two would be proper entry places within a block, at 4 + 39, so only the block number
    // can rule them out. The last is block 2^32, which cut to 32 bits would pass as block 0.
    const FS::NodeId ids[] = {
        2 * 512 + 474,            // the entry would run past its block
        1600 * 512 + 4 + 39,      // past the device
        (uint64_t{1} << 41) + 43, // a block number of more than 32 bits
    };
    for (FS::NodeId id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(errnoOf([&] { v.info(id); }), EIO);
        EXPECT_EQ(errnoOf([&] { v.open(id); }), EIO);
        EXPECT_EQ(errnoOf([&] { v.directory(id); }), EIO);
        EXPECT_EQ(errnoOf([&] { v.attributeNames(id); }), EIO);
        EXPECT_EQ(errnoOf([&] { v.attribute(id, ProDOSVolume::kFileTypeAttribute, nullptr); }),
                  EIO);
    }
    // The last whole entry of a block can be named.
    EXPECT_EQ(errnoOf([&] { v.attributeNames(2 * 512 + 473); }), 0);
}

// A volume whose header block holds no header is still made: no name, and the root fails.
TEST(ProDOSVolume, WithoutAHeaderTheRootFailsWithEIO) {
    // The volume header is in block 2. The first size has that block filled with zeros, the second
    // ends before it, so the header is once empty and once out of reach, with the same answers
    // expected.
    for (size_t size : {size_t{1600} * 512, size_t{2} * 512}) {
        SCOPED_TRACE(size);
        Damaged d;
        std::fill(d.image.begin() + 2 * 512, d.image.begin() + 3 * 512, 0);
        // Comes after the fill, which needs block 2 to be there.
        d.image.resize(size);
        auto o = open(d.image, Backing::Copied);
        ProDOSVolume& v = *o->volume;
        EXPECT_EQ(v.name(), "");
        EXPECT_EQ(errnoOf([&] { v.info(FS::kRootId); }), EIO);
        EXPECT_EQ(errnoOf([&] { v.directory(FS::kRootId); }), EIO);
        EXPECT_EQ(errnoOf([&] { v.lookup(FS::kRootId, "One"); }), EIO);
        // The total number of blocks is taken from the header, so without one it is 0 even on a
        // device of 1600 blocks.
        EXPECT_EQ(v.stats().blocks, 0u);
        EXPECT_TRUE(v.attributeNames(FS::kRootId).empty());
    }
}

namespace {

// Supplies the parameters for the manifest tests. Without a test data directory the list is empty
// and no such test is created, which the GTEST_ALLOW line below permits.
std::vector<std::string> prodosImages() {
    std::vector<std::string> out;
    if (testsupport::testDataDir().empty())
        return out;
    for (const testsupport::Json* e : testsupport::manifestEntries("fs", "prodos"))
        out.push_back((*e)["image"].asString());
    return out;
}

// Test names may hold only letters, digits and underscores, so "disks/a.po" becomes "disks_a_po".
// The results must stay distinct, as googletest does not accept two parameters with the same name.
// The cast is needed because isalnum is undefined for negative char values.
std::string testName(const std::string& image) {
    std::string out;
    for (char c : image)
        out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

// Turns "Read.Me" into "rEAD.mE". A name with letters in it thus never equals the listed form, and
// a lookup succeeds only if it ignores case.
std::string swapCase(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isupper(u))
            c = static_cast<char>(std::tolower(u));
        else if (std::islower(u))
            c = static_cast<char>(std::toupper(u));
    }
    return out;
}

struct Walked {
    std::string path;
    FS::NodeInfo info;
};

// Goes depth first and records a directory before what it holds, in disk order; the manifest test
// compares by position and relies on this. It returns nothing because the ASSERT macros need a
// void function. A failed ASSERT leaves only the current level, and the callers go on.
void walk(ProDOSVolume& volume, FS::NodeId id, const std::string& prefix, std::vector<Walked>& out,
          int depth) {
    // Ends the recursion on a volume whose directories contain each other.
    ASSERT_LT(depth, 64);
    std::shared_ptr<const FS::Directory> listing = volume.directory(id);
    for (const FS::DirectoryEntry& e : listing->entries()) {
        const std::string path = prefix + e.name;
        SCOPED_TRACE(path);
        // Found by its name in another letter case: the first entry of that name in any case.
        std::optional<FS::NodeInfo> found = volume.lookup(id, swapCase(e.name));
        ASSERT_TRUE(found);
        // Compared with the first match and not with e itself, since two entries may have names
        // that are the same but for case. The stat below goes by e.id, so a later duplicate is
        // still recorded with its own data.
        const FS::DirectoryEntry* first = listing->find(swapCase(e.name));
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(found->id, first->id);
        const FS::NodeInfo info = volume.info(e.id);
        out.push_back({path, info});
        if (e.kind == FS::NodeKind::Directory)
            walk(volume, e.id, path + "/", out, depth + 1);
    }
}

class ProDOSVolumeManifest : public testing::TestWithParam<std::string> {};

} // namespace

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ProDOSVolumeManifest);

// Checks a real image against figures recorded in the manifest: the header first, then each entry
// in walking order, with contents and resource forks compared by hash.
TEST_P(ProDOSVolumeManifest, ListsLooksUpAndReadsEveryFile) {
    PELLIX_REQUIRE_TESTDATA();
    const testsupport::Json& m = *testsupport::manifestEntries("image", GetParam()).at(0);
    const std::string path = testsupport::testDataPath(GetParam());
    const unsigned type = Device::BlockDevice::ImageType(path.c_str(), 0);
    // An image whose name matches no known type, or whose type cannot be opened, is skipped and
    // not failed.
    if (type == 0)
        GTEST_SKIP() << GetParam() << ": no container type for this name";
    std::shared_ptr<Device::BlockDevice> device =
        Device::BlockDevice::Open(path.c_str(), File::ReadOnly, type);
    if (!device)
        GTEST_SKIP() << GetParam() << ": its container is not registered yet";
    ProDOSVolume volume(device);
    EXPECT_EQ(volume.name(), m["volume"].asString());
    EXPECT_EQ(volume.stats().blocks, m["total_blocks"].asInt());
    EXPECT_EQ(volume.info(FS::kRootId).links, m["file_count"].asInt() + 1);

    std::vector<Walked> walked;
    walk(volume, FS::kRootId, "", walked, 0);
    const std::vector<testsupport::Json>& files = m["files"].items();
    // Has to stop the test here, because the loop below uses one index for both lists.
    ASSERT_EQ(walked.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const testsupport::Json& f = files[i];
        const Walked& w = walked[i];
        SCOPED_TRACE(w.path);
        // If the paths differ, the two lists are out of step and the comparisons below would be
        // between different files, so this one ends the test.
        ASSERT_EQ(w.path, f["path"].asString());
        EXPECT_EQ(w.info.id, f["entry_address"].asInt());
        EXPECT_EQ(w.info.blocks, f["blocks_used"].asInt());
        // A directory's size is its blocks, as its entry's length says on a sound volume.
        EXPECT_EQ(w.info.size, f["size"].asInt());
        if (f["kind"].asString() == "dir") {
            EXPECT_EQ(w.info.kind, FS::NodeKind::Directory);
            EXPECT_EQ(w.info.links, f["file_count"].asInt() + 1);
            continue;
        }
        EXPECT_EQ(w.info.kind, FS::NodeKind::File);
        std::unique_ptr<FS::OpenFile> file = volume.open(w.info.id);
        // Asks for one byte more than the stated size, so a read that delivers too much would
        // change the hash.
        const std::string whole = read(*file, 0, file->size() + 1);
        EXPECT_EQ(testsupport::sha256Hex(whole.data(), whole.size()), f["sha256"].asString());
        const uint64_t size = whole.size();
        for (uint64_t offset :
             {uint64_t{1}, uint64_t{511}, uint64_t{512}, uint64_t{513}, uint64_t{k128K - 1},
              uint64_t{k128K}, uint64_t{k128K + 1}, size ? size - 1 : 0, size}) {
            // The fixed offsets may lie past the end of a small file, where substr would throw. An
            // offset equal to the size is kept and must read as empty.
            if (offset > size)
                continue;
            SCOPED_TRACE(offset);
            ASSERT_TRUE(read(*file, offset, 4096) == whole.substr(offset, 4096));
        }
        std::string resource;
        std::optional<uint64_t> length =
            volume.attribute(w.info.id, ProDOSVolume::kResourceForkAttribute, &resource);
        // The attribute must exist exactly when the manifest records a resource fork, and an empty
        // fork still counts as one.
        ASSERT_EQ(length.has_value(), f.has("rsrc_size"));
        if (length) {
            EXPECT_EQ(*length, f["rsrc_size"].asInt());
            EXPECT_EQ(testsupport::sha256Hex(resource.data(), resource.size()),
                      f["rsrc_sha256"].asString());
        }
        std::string finder;
        // Files without stored Finder info have the attribute too, and its length is 32 in each
        // case.
        ASSERT_EQ(volume.attribute(w.info.id, ProDOSVolume::kFinderInfoAttribute, &finder), 32u);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, ProDOSVolumeManifest, testing::ValuesIn(prodosImages()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return testName(info.param);
                         });

// Threads that list, look up, stat, read and ask for attributes on a fresh volume at once all see
// what one thread alone sees: the listings are made once, whichever thread asks first.
TEST(ProDOSVolume, ThreadsShareOneVolume) {
    ProDOSBuilder builder("Shared", 1600);
    fill(builder);
    const std::vector<uint8_t> image = builder.build();
    auto o = open(image, Backing::Mapped);
    ProDOSVolume& volume = *o->volume;
    // Read by all threads but changed by none, like the builder, so neither needs a lock. Only
    // wrong is written by several threads, and it is atomic.
    const std::map<std::string, std::vector<uint8_t>> files = contents();
    std::atomic<unsigned> wrong{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            FS::ReadResult result;
            for (unsigned round = 0; round < 20; ++round) {
                const FS::NodeId many = builder.placement("Many").entryAddress;
                // Gives names from F1001 to F1040 that differ between threads and rounds: thread 5
                // in round 19 asks for 54 % 40 = 14, which is F1015.
                const std::string name = "F" + std::to_string(1001 + (t * 7 + round) % 40);
                std::optional<FS::NodeInfo> found = volume.lookup(many, name);
                if (!found || found->id != builder.placement("Many/" + name).entryAddress)
                    ++wrong;
                if (volume.directory(many)->entries().size() != 41)
                    ++wrong;
                for (const auto& [file, data] : files) {
                    std::optional<FS::NodeInfo> info = volume.lookup(FS::kRootId, file);
                    if (!info || info->size != data.size()) {
                        ++wrong;
                        // Without a node there is nothing to open, so the rest of this file's
                        // checks are skipped once the miss is counted.
                        continue;
                    }
                    // The remainder by size + 1 gives an offset from 0 up to the size itself and
                    // also works for the empty file. For the 700 bytes of Forked, round 3 of
                    // thread 2 gives 3002 % 701 = 198, leaving 502 bytes to expect.
                    const uint64_t offset = (round * 1000 + t) % (data.size() + 1);
                    // The open file is a temporary and is gone at the end of this statement, while
                    // the result is looked at afterwards. What a result refers to must therefore
                    // not depend on the file object.
                    volume.open(info->id)->read(offset, 3000, result);
                    const size_t n = std::min<size_t>(3000, data.size() - offset);
                    if (result.bytes() !=
                        std::string(data.begin() + offset, data.begin() + offset + n))
                        ++wrong;
                    // File type, auxiliary type and Finder info are there for each of these files;
                    // a forked or text file has more.
                    if (volume.attributeNames(info->id).size() < 3)
                        ++wrong;
                }
                if (volume.info(many).size !=
                    builder.placement("Many").directoryBlocks.size() * 512)
                    ++wrong;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0u);
}

// When the image changes under the volume, refresh() drops what was read from it: listings,
// directory sizes and the header are read afresh.
TEST(ProDOSVolume, RefreshReadsTheChangedImageAfresh) {
    ProDOSBuilder before("Before", 280);
    before.addFile("One", "one\r");
    ProDOSBuilder after("After", 400);
    after.addFile("Two", "two\r");
    after.addFile("Three", "three\r");
    for (unsigned i = 0; i < 20; ++i)
        after.addFile("F" + std::to_string(i), "f\r");
    const std::vector<uint8_t> replacement = after.build();

    // The volume keeps this device object throughout the test; only the blocks in it are replaced.
    auto device = testsupport::MemoryDevice::Make(before.build(), false);
    auto replaced = testsupport::MemoryDevice::Make(replacement);
    ProDOSVolume volume(device);
    // Also makes the volume read and keep its root listing, without which the check before
    // refresh() would prove nothing.
    ASSERT_TRUE(volume.lookup(FS::kRootId, "One"));
    EXPECT_EQ(volume.info(FS::kRootId).links, 2u);
    // Copies only as many blocks as the smaller device has. That is enough, since the directory
    // and the small files of the new volume lie in the low blocks.
    for (unsigned block = 0; block < 280; ++block) {
        uint8_t data[512];
        replaced->read(block, data);
        device->write(block, data);
    }
    // Until then the listing stays as it was read.
    EXPECT_TRUE(volume.lookup(FS::kRootId, "One"));
    volume.refresh();
    EXPECT_FALSE(volume.lookup(FS::kRootId, "One"));
    std::optional<FS::NodeInfo> two = volume.lookup(FS::kRootId, "two");
    ASSERT_TRUE(two);
    EXPECT_EQ(read(*volume.open(two->id), 0, 100), "two\r");
    // Two, Three and the 20 numbered files make 22 entries, plus one.
    EXPECT_EQ(volume.info(FS::kRootId).links, 23u);
    EXPECT_EQ(volume.name(), "After");
    // The figure comes from the new header, not from the device, which still has 280 blocks.
    EXPECT_EQ(volume.stats().blocks, 400u);
}

// What a stat and the attributes of a listed node show is kept with the listing, and dropped
// with it: after refresh() the same node shows the entry the image holds there now.
TEST(ProDOSVolume, RefreshDropsWhatTheListingDecodedOfEachNode) {
    // Both volumes have the same name, size and single file name, so the entry lies at the same
    // address in each. The id taken before the change thus stays valid, and only length, type and
    // contents differ.
    ProDOSBuilder before("Same", 280);
    before.addFile("First", "one\r").fileType = 0x04;
    ProDOSBuilder after("Same", 280);
    after.addFile("First", "the second one\r").fileType = 0x06;
    auto device = testsupport::MemoryDevice::Make(before.build(), false);
    auto replaced = testsupport::MemoryDevice::Make(after.build());
    ProDOSVolume volume(device);
    const std::optional<FS::NodeInfo> first = volume.lookup(FS::kRootId, "First");
    ASSERT_TRUE(first);
    // Uses the id found at the start, so it asks the same node before and after the change. A
    // missing attribute gives an empty string, which matches neither expected value.
    auto fileType = [&] {
        std::string value;
        return volume.attribute(first->id, ProDOSVolume::kFileTypeAttribute, &value) ? value : "";
    };
    EXPECT_EQ(volume.info(first->id).size, 4u);
    EXPECT_EQ(fileType(), std::string(1, '\x04'));
    for (unsigned block = 0; block < 280; ++block) {
        uint8_t data[512];
        replaced->read(block, data);
        device->write(block, data);
    }
    volume.refresh();
    // The length of "the second one\r". Had the old decoded entry been kept, this would still be
    // 4.
    EXPECT_EQ(volume.info(first->id).size, 15u);
    EXPECT_EQ(fileType(), std::string(1, '\x06'));
    EXPECT_EQ(read(*volume.open(first->id), 0, 100), "the second one\r");
    const std::optional<FS::NodeInfo> again = volume.lookup(FS::kRootId, "First");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->size, 15u);
}
