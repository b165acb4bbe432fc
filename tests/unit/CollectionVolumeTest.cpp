// A directory tree of images as one volume: what a listing reads, how images become directories,
// the numbering of their nodes, and the open volumes kept within limits.

#include "support/Compression.h"
#include "support/DiskFixtures.h"
#include "support/TestData.h"
#include "support/Thrown.h"
#include "tools/lib/DOSBuilder.h"
#include "tools/lib/PascalBuilder.h"
#include "tools/lib/ProDOSBuilder.h"

#include "Collection/CollectionVolume.h"
#include "FS/ReadResult.h"
#include "Pellix/Exception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sys/stat.h>

using namespace testsupport;
using Collection::CollectionVolume;

namespace {

std::vector<uint8_t> prodosDisk(const std::string& name, const std::string& text) {
    Tools::ProDOSBuilder builder(name, 280);
    builder.addFile("Docs/ReadMe", text).fileType = 0x04;
    return builder.build();
}

// A collection of made images: one of each file system and container kind, nested folders, a
// damaged image, a file that is no image, two copies of one image.
struct MadeCollection {
    TempDir dir;
    MadeCollection() {
        std::filesystem::create_directories(dir.file("Games/Old"));
        const std::vector<uint8_t> prodos = prodosDisk("One", "first\r");
        writeFile(dir.file("one.po"), prodos.data(), prodos.size());
        writeFile(dir.file("Games/copy.po"), prodos.data(), prodos.size());
        const std::vector<uint8_t> zipped = gzipOf(prodosDisk("Zipped", "inside gzip\r"));
        writeFile(dir.file("Games/Old/zipped.po.gz"), zipped.data(), zipped.size());
        Tools::DOSBuilder dos(35);
        dos.addText("NOTES", "dos text\n");
        dos.write(dir.file("Games/dos.do"));
        Tools::PascalBuilder pascal("PAS", 280);
        pascal.addText("HELLO.TEXT", "pascal text\n");
        pascal.write(dir.file("pascal.po"));
        writeFile(dir.file("damaged.dsk"), std::string(1000, 'x'));
        writeFile(dir.file("notes.txt"), "plain\n");
    }
    std::string path(const std::string& relative) const { return dir.file(relative); }
};

FS::NodeId walk(CollectionVolume& volume, const std::string& path) {
    FS::NodeId id = FS::kRootId;
    for (const auto& part : std::filesystem::path(path)) {
        std::optional<FS::NodeInfo> found = volume.lookup(id, part.string());
        if (!found)
            throw Pellix::POSIXException("no " + path, ENOENT);
        id = found->id;
    }
    return id;
}

std::string readAll(CollectionVolume& volume, FS::NodeId id) {
    std::unique_ptr<FS::OpenFile> file = volume.open(id);
    FS::ReadResult result;
    file->read(0, static_cast<size_t>(file->size()), result);
    return result.bytes();
}

std::vector<std::pair<std::string, FS::NodeKind>> listing(CollectionVolume& volume, FS::NodeId id) {
    std::vector<std::pair<std::string, FS::NodeKind>> shown;
    const std::shared_ptr<const FS::Directory> directory = volume.directory(id);
    for (const FS::DirectoryEntry& e : directory->entries())
        shown.emplace_back(e.name, e.kind);
    return shown;
}

} // namespace

TEST(CollectionVolume, ListingTheTreeOpensNoImage) {
    MadeCollection made;
    CollectionVolume volume(made.dir.path(), {});
    using K = FS::NodeKind;
    const std::vector<std::pair<std::string, FS::NodeKind>> top = {{"Games", K::Directory},
                                                                   {"damaged.dsk", K::Directory},
                                                                   {"notes.txt", K::File},
                                                                   {"one.po", K::Directory},
                                                                   {"pascal.po", K::Directory}};
    EXPECT_EQ(listing(volume, FS::kRootId), top);
    const FS::NodeId games = walk(volume, "Games");
    listing(volume, games);
    listing(volume, walk(volume, "Games/Old"));
    EXPECT_EQ(volume.cache().size(), 0u);
    EXPECT_EQ(readAll(volume, walk(volume, "notes.txt")), "plain\n");
    EXPECT_EQ(volume.cache().size(), 0u);
}

TEST(CollectionVolume, EachImageIsADirectoryOfItsVolume) {
    MadeCollection made;
    CollectionVolume volume(made.dir.path(), {});
    const struct {
        const char* path;
        const char* contents;
    } files[] = {
        {"one.po/Docs/ReadMe", "first\r"},
        {"Games/copy.po/Docs/ReadMe", "first\r"},
        {"Games/Old/zipped.po.gz/Docs/ReadMe", "inside gzip\r"},
        {"Games/dos.do/NOTES", "dos text\n"},
        {"pascal.po/HELLO.TEXT", "pascal text\n"},
    };
    std::set<FS::NodeId> ids;
    for (const auto& f : files) {
        SCOPED_TRACE(f.path);
        const FS::NodeId id = walk(volume, f.path);
        EXPECT_EQ(volume.info(id).kind, FS::NodeKind::File);
        EXPECT_EQ(readAll(volume, id), f.contents);
        // The same engine id in two images is two nodes.
        EXPECT_TRUE(ids.insert(id).second) << id;
    }
    // An image's directory is its volume's root, under the image's own node.
    const FS::NodeId image = walk(volume, "one.po");
    EXPECT_EQ(volume.info(image).kind, FS::NodeKind::Directory);
    EXPECT_EQ(volume.lookup(FS::kRootId, "one.po")->id, image);
    EXPECT_EQ(volume.directory(walk(volume, "one.po/Docs"))->entries().at(0).id,
              walk(volume, "one.po/Docs/ReadMe"));
}

TEST(CollectionVolume, AFileThatHoldsNoVolumeIsShownAsItIsWithWhy) {
    MadeCollection made;
    CollectionVolume volume(made.dir.path(), {});
    const FS::NodeId damaged = walk(volume, "damaged.dsk");
    const FS::NodeInfo info = volume.info(damaged);
    EXPECT_EQ(info.kind, FS::NodeKind::File);
    EXPECT_EQ(info.size, 1000u);
    EXPECT_EQ(readAll(volume, damaged), std::string(1000, 'x'));
    EXPECT_EQ(volume.attributeNames(damaged),
              std::vector<std::string>{CollectionVolume::kReasonAttribute});
    std::string reason;
    ASSERT_TRUE(volume.attribute(damaged, CollectionVolume::kReasonAttribute, &reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(errnoOf([&] { volume.directory(damaged); }), ENOTDIR);
    // Once found out, the listing shows it as the file it is.
    const std::vector<std::pair<std::string, FS::NodeKind>> top = listing(volume, FS::kRootId);
    EXPECT_NE(std::find(top.begin(), top.end(),
                        std::pair{std::string("damaged.dsk"), FS::NodeKind::File}),
              top.end());
}

TEST(CollectionVolume, ALayoutOfSeveralVolumesIsADirectoryPerPartition) {
    TempDir dir;
    Tools::ProDOSBuilder first("First", 280);
    first.addFile("A", "in one\r");
    Tools::ProDOSBuilder second("Second", 280);
    second.addFile("B", "in two\r");
    const std::vector<uint8_t> card = apmImage({{"Apple_PRODOS", "One", first.build()},
                                                {"Apple_HFS", "Mac", hfsVolume(280, "Mac")},
                                                {"Apple_PRODOS", "Two", second.build()}});
    writeFile(dir.file("card.hdv"), card.data(), card.size());
    CollectionVolume volume(dir.path(), {});
    const FS::NodeId image = walk(volume, "card.hdv");
    // The HFS partition is not served: only the others are listed.
    using K = FS::NodeKind;
    const std::vector<std::pair<std::string, FS::NodeKind>> partitions = {{"1", K::Directory},
                                                                          {"3", K::Directory}};
    EXPECT_EQ(listing(volume, image), partitions);
    EXPECT_EQ(readAll(volume, walk(volume, "card.hdv/1/A")), "in one\r");
    EXPECT_EQ(readAll(volume, walk(volume, "card.hdv/3/B")), "in two\r");
    EXPECT_EQ(volume.cache().size(), 2u);
}

TEST(CollectionVolume, NamesTheHostHoldsThatShowAlikeAreToldApart) {
    TempDir dir;
    // A control byte is shown as its picture, which another file may be named with.
    writeFile(dir.file("a\x01"), "control\n");
    writeFile(dir.file("a\xE2\x90\x81"), "picture\n");
    CollectionVolume volume(dir.path(), {});
    const auto shown = listing(volume, FS::kRootId);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_NE(shown[0].first, shown[1].first);
    std::set<std::string> contents;
    for (const auto& [name, kind] : shown)
        contents.insert(readAll(volume, volume.lookup(FS::kRootId, name)->id));
    EXPECT_EQ(contents, (std::set<std::string>{"control\n", "picture\n"}));
}

TEST(CollectionVolume, VolumesBeyondTheLimitAreClosedUnlessAFileHoldsThem) {
    TempDir dir;
    for (const char* name : {"a", "b", "c"}) {
        const std::vector<uint8_t> disk = prodosDisk(name, std::string("text of ") + name + "\r");
        writeFile(dir.file(std::string(name) + ".po"), disk.data(), disk.size());
    }
    CollectionVolume volume(dir.path(), Collection::VolumeCache::Limits{1, uint64_t(1) << 30});
    const FS::NodeId fileA = walk(volume, "a.po/Docs/ReadMe");
    std::unique_ptr<FS::OpenFile> held = volume.open(fileA);
    walk(volume, "b.po/Docs/ReadMe");
    walk(volume, "c.po/Docs/ReadMe");
    // a is held open; b, unheld, went when c came.
    EXPECT_EQ(volume.cache().size(), 2u);
    FS::ReadResult result;
    held->read(0, 100, result);
    EXPECT_EQ(result.bytes(), "text of a\r");
    held.reset();
    // Let go, a goes at the next open; opened again, its nodes keep their numbers.
    EXPECT_EQ(walk(volume, "b.po/Docs/ReadMe"), walk(volume, "b.po/Docs/ReadMe"));
    EXPECT_EQ(volume.cache().size(), 1u);
    EXPECT_EQ(walk(volume, "a.po/Docs/ReadMe"), fileA);
    EXPECT_EQ(readAll(volume, fileA), "text of a\r");
}

TEST(CollectionVolume, AnImageChangedIsOpenedAfreshAtItsNextLookup) {
    TempDir dir;
    const std::vector<uint8_t> before = prodosDisk("Disk", "before\r");
    writeFile(dir.file("disk.po"), before.data(), before.size());
    CollectionVolume volume(dir.path(), {});
    EXPECT_EQ(readAll(volume, walk(volume, "disk.po/Docs/ReadMe")), "before\r");
    // A new file put in its place (another inode, as a copy over it makes).
    const std::vector<uint8_t> after = prodosDisk("Disk", "after!!\r");
    writeFile(dir.file("new.po"), after.data(), after.size());
    std::filesystem::rename(dir.file("new.po"), dir.file("disk.po"));
    EXPECT_EQ(readAll(volume, walk(volume, "disk.po/Docs/ReadMe")), "after!!\r");
    // And one that no longer holds a volume is a file.
    writeFile(dir.file("disk.po"), std::string(700, 'z'));
    EXPECT_EQ(volume.lookup(FS::kRootId, "disk.po")->kind, FS::NodeKind::File);
}

TEST(CollectionVolume, OnlyADirectoryIsServed) {
    TempDir dir;
    writeFile(dir.file("file"), "x");
    EXPECT_EQ(errnoOf([&] { CollectionVolume(dir.file("file"), {}); }), ENOTDIR);
    EXPECT_EQ(errnoOf([&] { CollectionVolume(dir.file("none"), {}); }), ENOENT);
}

TEST(CollectionVolume, ALinkBackToAFolderAboveIsNotFollowed) {
    MadeCollection made;
    std::filesystem::create_directory_symlink("..", made.path("Games/Old/up"));
    std::filesystem::create_directory_symlink(made.path("Games"), made.path("Games/Old/games"));
    std::filesystem::create_directory_symlink(made.path("Games/Old"), made.path("old"));
    CollectionVolume volume(made.dir.path(), {});
    using K = FS::NodeKind;
    const std::vector<std::pair<std::string, FS::NodeKind>> old = {{"zipped.po.gz", K::Directory}};
    EXPECT_EQ(listing(volume, walk(volume, "Games/Old")), old);
    for (const char* name : {"up", "games"})
        EXPECT_FALSE(volume.lookup(walk(volume, "Games/Old"), name)) << name;
    // Through a link to a folder elsewhere, the tree goes round at most once: what is above on
    // the path it was reached by is not followed again.
    EXPECT_EQ(listing(volume, walk(volume, "old")).size(), 3u);
    const std::vector<std::pair<std::string, FS::NodeKind>> games = {{"copy.po", K::Directory},
                                                                     {"dos.do", K::Directory}};
    EXPECT_EQ(listing(volume, walk(volume, "old/up")), games);
    EXPECT_EQ(listing(volume, walk(volume, "old/games")), games);
}
