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
#include "support/Sha256.h"
#include "support/TestData.h"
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
using Tools::ProDOSBuilder;

namespace {

constexpr size_t k128K = 128 * 1024;

std::vector<uint8_t> pattern(size_t size, unsigned seed) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i)
        v[i] = static_cast<uint8_t>(1 + (i * 7 + i / 512 * 13 + seed * 31) % 251);
    return v;
}

std::string text(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

// The errno a call fails with, 0 when it works, -1 for an exception that carries none.
int errnoOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Pellix::POSIXException& e) {
        return e.error();
    } catch (const std::exception&) {
        return -1;
    }
    return 0;
}

std::string read(FS::OpenFile& file, uint64_t offset, size_t size) {
    FS::ReadResult result;
    file.read(offset, size, result);
    EXPECT_EQ(result.size(), result.bytes().size());
    return result.bytes();
}

// The device both ways a daemon meets it: an image file the device maps (reads hand out its
// memory) and bytes a device only copies out.
enum class Backing { Mapped, Copied };

struct Opened {
    testsupport::TempDir dir;
    std::shared_ptr<Device::BlockDevice> device;
    std::unique_ptr<ProDOSVolume> volume;
};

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
    std::vector<uint8_t> sparse = pattern(5 * 512, 8);
    std::fill(sparse.begin() + 512, sparse.begin() + 4 * 512, 0);
    c["Sparse.Sap"] = sparse;
    std::vector<uint8_t> sparseTree(3 * k128K, 0);
    std::fill(sparseTree.end() - 1000, sparseTree.end(), 'T');
    c["Sparse.Tree"] = sparseTree;
    return c;
}

void fill(ProDOSBuilder& b) {
    for (const auto& [name, data] : contents()) {
        if (name != "Forked")
            b.addFile(name, data).dataLayout.sparseZeroBlocks = name.rfind("Sparse", 0) == 0;
    }
    auto& forked = b.addFile("Forked", pattern(700, 9));
    forked.resource = pattern(2000, 10);
    forked.finderInfo = std::array<uint8_t, 16>{'T', 'E', 'X', 'T', 'M', 'A', 'C', 'S'};
    forked.fileType = 0x04;
    b.addFile("Forked.Plain", pattern(10, 11)).resource = std::vector<uint8_t>{};
    b.addFile("Read.Me", "Hello\r").fileType = 0x04;
    auto& gif = b.addFile("Picture", pattern(100, 12));
    gif.fileType = 0xC0;
    gif.auxType = 0x8006;
    for (unsigned i = 1; i <= 40; ++i)
        b.addFile("Many/F" + std::to_string(1000 + i), "file " + std::to_string(i) + "\r");
    b.addFile("Many/Inner/Deep/Leaf", "leaf\r");
}

time_t unixTime(Tools::ProDOSStamp s) {
    return ProDOS::DateTime(s.date, s.time).toUnix();
}

} // namespace

class ProDOSVolumeBuilt : public testing::TestWithParam<Backing> {
protected:
    void SetUp() override {
        fill(builder);
        image = builder.build();
        opened = open(image, GetParam());
        volume = opened->volume.get();
    }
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
    const std::vector<std::string> expected = {"Empty",    "One",      "Sap.513",    "Sap.Full",
                                               "Seed.511", "Seed.512", "Sparse.Sap", "Sparse.Tree",
                                               "Tree.Big", "Tree.Min", "Forked",     "Forked.Plain",
                                               "Read.Me",  "Picture",  "Many"};
    EXPECT_EQ(names, expected);
    // Built once and kept.
    EXPECT_EQ(volume->directory(FS::kRootId), root);

    std::shared_ptr<const FS::Directory> many = volume->directory(id("Many"));
    ASSERT_EQ(many->entries().size(), 41u);
    EXPECT_EQ(many->entries()[39].name, "F1040");
    EXPECT_EQ(many->entries()[40].name, "Inner");
    EXPECT_EQ(volume->directory(id("Many/Inner/Deep"))->entries().at(0).name, "Leaf");
}

TEST_P(ProDOSVolumeBuilt, LooksUpNamesInAnyLetterCase) {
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
        ASSERT_EQ(found.has_value(), c.path != nullptr);
        if (c.path) {
            EXPECT_EQ(found->id, id(c.path));
        }
    }
    const FS::NodeId many = id("Many");
    EXPECT_EQ(volume->lookup(many, "f1040")->id, id("Many/F1040"));
    EXPECT_EQ(volume->lookup(id("Many/Inner"), "DEEP")->kind, FS::NodeKind::Directory);
    EXPECT_EQ(errnoOf([&] { volume->lookup(id("One"), "x"); }), ENOTDIR);
}

TEST_P(ProDOSVolumeBuilt, StatShowsModesLinksSizesBlocksAndDates) {
    const FS::NodeInfo root = volume->info(FS::kRootId);
    EXPECT_EQ(root.id, FS::kRootId);
    EXPECT_EQ(root.kind, FS::NodeKind::Directory);
    EXPECT_EQ(root.permissions, 0555u);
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
        EXPECT_EQ(info.permissions, 0444u);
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
    EXPECT_EQ(dir.permissions, 0555u);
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

TEST_P(ProDOSVolumeBuilt, ReadsAtEveryBoundary) {
    const uint8_t* first = opened->device->blockData(0);
    EXPECT_EQ(first != nullptr, GetParam() == Backing::Mapped);
    const uint8_t* end = first ? first + image.size() : nullptr;
    for (const auto& [name, data] : contents()) {
        SCOPED_TRACE(name);
        std::unique_ptr<FS::OpenFile> file = volume->open(id(name));
        ASSERT_EQ(file->size(), data.size());
        const std::string whole = text(data);
        EXPECT_TRUE(read(*file, 0, data.size() + 100) == whole);
        const uint64_t size = data.size();
        for (uint64_t offset :
             {uint64_t{0}, uint64_t{1}, uint64_t{511}, uint64_t{512}, uint64_t{513},
              uint64_t{k128K - 1}, uint64_t{k128K}, uint64_t{k128K + 1}, size ? size - 1 : 0, size,
              size + 1, uint64_t{1} << 40}) {
            for (size_t n : {size_t{1}, size_t{512}, size_t{4096}, k128K}) {
                SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(n));
                FS::ReadResult result;
                file->read(offset, n, result);
                const std::string want = offset < size ? whole.substr(offset, n) : "";
                ASSERT_EQ(result.size(), want.size());
                ASSERT_TRUE(result.bytes() == want);
                // In place from a mapped image: no byte of it is copied.
                if (!end)
                    continue;
                for (const iovec& piece : result.pieces()) {
                    const auto* at = static_cast<const uint8_t*>(piece.iov_base);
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
            FS::ReadResult result;
            for (uint64_t offset = t * 1000; offset < bigText.size(); offset += 7777) {
                big->read(offset, 5000, result);
                if (result.bytes() != bigText.substr(offset, 5000))
                    ++wrong;
            }
        });
    for (std::thread& r : readers)
        r.join();
    EXPECT_EQ(wrong.load(), 0u);
}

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
    std::string finder(32, '\0');
    finder.replace(0, 8, "TEXTMACS");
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
        EXPECT_EQ(volume->attribute(id(v.path), v.name, nullptr), length);
    }
    EXPECT_FALSE(volume->attribute(FS::kRootId, V::kFileTypeAttribute, nullptr));
}

TEST_P(ProDOSVolumeBuilt, StatfsFigures) {
    const FS::VolumeStats stats = volume->stats();
    EXPECT_EQ(stats.blockSize, 512u);
    EXPECT_EQ(stats.blocks, 1600u);
    EXPECT_EQ(stats.freeBlocks, 0u);
    EXPECT_EQ(stats.availableBlocks, 0u);
    EXPECT_EQ(stats.files, 0u);
    EXPECT_EQ(stats.freeFiles, 0xFFFFFFFFu);
    EXPECT_EQ(stats.nameMax, 15u);
    EXPECT_TRUE(stats.readOnly);
}

INSTANTIATE_TEST_SUITE_P(Backings, ProDOSVolumeBuilt,
                         testing::Values(Backing::Mapped, Backing::Copied),
                         [](const testing::TestParamInfo<Backing>& info) {
                             return info.param == Backing::Mapped ? "Mapped" : "Copied";
                         });
