// A DOS 3.3 volume through the file-system-neutral interface: listing, lookup, attributes,
// reads, statfs and errors, as a daemon serves them.
#include "DOS/DOSVolume.h"
#include "FS/ReadResult.h"
#include "Pellix/Exception.h"
#include "support/MemoryDevice.h"
#include "support/TestData.h"
#include "support/Thrown.h"
#include "tools/lib/DOSBuilder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using DOS::DOSVolume;
using testsupport::errnoOf;
using Tools::DOSBuilder;

namespace {

constexpr time_t kImageTime = 1700000000;

std::unique_ptr<DOSVolume> volumeOf(DOSBuilder& b) {
    return std::make_unique<DOSVolume>(testsupport::MemoryDevice::Make(b.buildProDOSOrder()),
                                       kImageTime);
}

std::string readWhole(FS::Volume& volume, FS::NodeId id) {
    auto file = volume.open(id);
    FS::ReadResult result;
    file->read(0, static_cast<size_t>(file->size()) + 100, result);
    return result.bytes();
}

unsigned blockOf(Tools::DOSSector s) {
    unsigned block, half;
    DOS::SectorReader::Locate({uint8_t(s.track), uint8_t(s.sector)}, DOS::SectorOrder::Container,
                              &block, &half);
    return block;
}

// A device whose reads of one block fail, like a disk with an unreadable sector.
class FailingDevice : public testsupport::MemoryDevice {
public:
    FailingDevice(std::vector<uint8_t> bytes, unsigned bad)
        : MemoryDevice(std::move(bytes), true), _bad(bad) {}
    void read(unsigned block, void* buffer) override {
        if (block == _bad)
            throw Pellix::Exception("FailingDevice: unreadable block");
        MemoryDevice::read(block, buffer);
    }

private:
    unsigned _bad;
};

FS::NodeId idOf(FS::Volume& volume, const std::string& name) {
    auto found = volume.lookup(FS::kRootId, name);
    EXPECT_TRUE(found) << name;
    return found ? found->id : 0;
}

} // namespace

// Names are shown by the shared rule (control pictures, '/' as '_', duplicates told apart in
// catalog order, "" "." ".." left out) and found exactly first, then in any letter case; ids
// are the entries' catalog places.
TEST(DOSVolume, ListsAndLooksUpTheCatalog) {
    DOSBuilder b;
    const char* names[] = {"A/B", "CTRL\x01\x1F", "Same", "Same", "SAME", "", "..", "Same"};
    for (const char* name : names)
        b.addText(name, "x\n");
    auto volume = volumeOf(b);
    auto root = volume->directory(FS::kRootId);
    std::vector<std::string> shown;
    std::vector<FS::NodeId> ids;
    for (const FS::DirectoryEntry& e : root->entries()) {
        shown.push_back(e.name);
        ids.push_back(e.id);
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"A_B", "CTRL\u2401\u241F", "Same", "Same~2", "SAME",
                                               "Same~3"}));
    // Track 17, sector 15, entries 0 to 6; then sector 14, entry 0.
    EXPECT_EQ(ids, (std::vector<FS::NodeId>{0x11F0, 0x11F1, 0x11F2, 0x11F3, 0x11F4, 0x11E0}));
    EXPECT_EQ(idOf(*volume, "SAME"), 0x11F4u);
    EXPECT_EQ(idOf(*volume, "same"), 0x11F2u);
    EXPECT_EQ(idOf(*volume, "same~2"), 0x11F3u);
    EXPECT_EQ(idOf(*volume, "a_b"), 0x11F0u);
    EXPECT_FALSE(volume->lookup(FS::kRootId, "A/B"));
    EXPECT_FALSE(volume->lookup(FS::kRootId, ""));
    EXPECT_FALSE(volume->lookup(FS::kRootId, "NOPE"));
}

// The root and the files as stat shows them, and the errors of the wrong kind of node.
TEST(DOSVolume, NodesAndTheirErrors) {
    DOSBuilder b;
    b.addText("NOTES", "hello\n").locked = true;
    b.addFile("DATA", 0x08, std::string(600, 'd'));
    auto volume = volumeOf(b);
    EXPECT_EQ(volume->name(), "DOS 3.3 Volume 254");
    FS::NodeInfo root = volume->info(FS::kRootId);
    EXPECT_EQ(root.kind, FS::NodeKind::Directory);
    EXPECT_EQ(root.permissions, 0555u);
    EXPECT_EQ(root.modified, kImageTime);
    const FS::NodeId notes = idOf(*volume, "NOTES"), data = idOf(*volume, "DATA");
    for (FS::NodeId id : {notes, data}) {
        FS::NodeInfo info = volume->info(id);
        EXPECT_EQ(info.kind, FS::NodeKind::File);
        EXPECT_EQ(info.permissions, 0444u);
        EXPECT_EQ(info.modified, kImageTime);
        EXPECT_EQ(info.accessed, kImageTime);
        EXPECT_EQ(info.changed, kImageTime);
    }
    EXPECT_EQ(volume->info(notes).size, 6u);
    EXPECT_EQ(volume->info(data).size, 768u);
    // One list and three data sectors: two blocks.
    EXPECT_EQ(volume->info(data).blocks, 2u);
    EXPECT_EQ(errnoOf([&] { volume->info(0x9999); }), ENOENT);
    EXPECT_EQ(errnoOf([&] { volume->directory(notes); }), ENOTDIR);
    EXPECT_EQ(errnoOf([&] { volume->open(FS::kRootId); }), EISDIR);
    EXPECT_EQ(errnoOf([&] { volume->open(0x11F7); }), ENOENT);
}

// Every type's attributes: their names in order and their values.
TEST(DOSVolume, AttributesOfEveryType) {
    DOSBuilder b;
    b.addText("T", "t\n");
    b.addBasic("I", 0x01, "i");
    b.addBasic("A", 0x02, "a").locked = true;
    b.addBinary("B", 0x1234, "b");
    b.addFile("S", 0x08, "s");
    b.addFile("R", 0x10, "r");
    b.addFile("a", 0x20, "a");
    b.addFile("b", 0x40, "b");
    auto volume = volumeOf(b);
    const std::vector<std::string> plain = {"dos.FileType", "prodos.FileType", "prodos.AuxType"};
    struct Want {
        std::string name;
        std::string letter;
        unsigned type, aux;
        std::vector<std::string> names;
    } cases[] = {
        {"T",
         "T",
         0x04,
         0,
         {"dos.FileType", "prodos.FileType", "prodos.AuxType", "com.apple.TextEncoding",
          "user.charset"}},
        {"I", "I", 0xFA, 0, plain},
        {"A",
         "A",
         0xFC,
         0x0801,
         {"dos.FileType", "dos.Locked", "prodos.FileType", "prodos.AuxType"}},
        {"B", "B", 0x06, 0x1234, plain},
        {"S", "S", 0xF2, 0, plain},
        {"R", "R", 0xFE, 0, plain},
        {"a", "a", 0xF3, 0, plain},
        {"b", "b", 0xF4, 0, plain},
    };
    for (const Want& w : cases) {
        SCOPED_TRACE(w.name);
        // Look up exactly: "a" and "A" are two files.
        auto found = volume->lookup(FS::kRootId, w.name);
        ASSERT_TRUE(found);
        const FS::NodeId id = found->id;
        EXPECT_EQ(volume->attributeNames(id), w.names);
        std::string value;
        EXPECT_EQ(volume->attribute(id, "dos.FileType", &value), 1u);
        EXPECT_EQ(value, w.letter);
        EXPECT_EQ(volume->attribute(id, "prodos.FileType", &value), 1u);
        EXPECT_EQ(uint8_t(value[0]), w.type);
        EXPECT_EQ(volume->attribute(id, "prodos.AuxType", nullptr), 2u);
        EXPECT_EQ(volume->attribute(id, "prodos.AuxType", &value), 2u);
        EXPECT_EQ(uint8_t(value[0]) | uint8_t(value[1]) << 8, w.aux);
        const bool locked = w.name == "A";
        EXPECT_EQ(volume->attribute(id, "dos.Locked", &value).has_value(), locked);
        if (locked) {
            EXPECT_EQ(value, "1");
        }
        const bool text = w.name == "T";
        EXPECT_EQ(volume->attribute(id, "com.apple.TextEncoding", &value).has_value(), text);
        if (text) {
            EXPECT_EQ(value, "us-ascii;1536");
        }
        EXPECT_EQ(volume->attribute(id, "user.charset", &value).has_value(), text);
        if (text) {
            EXPECT_EQ(value, "ascii");
        }
        EXPECT_FALSE(volume->attribute(id, "pascal.fileKind", &value));
    }
    EXPECT_TRUE(volume->attributeNames(FS::kRootId).empty());
    EXPECT_FALSE(volume->attribute(FS::kRootId, "dos.FileType", nullptr));
}

// Reads give what the file reads as, from any offset, cut at its end; a text file opened
// before the image changes keeps its decoded text.
TEST(DOSVolume, ReadsInPieces) {
    DOSBuilder b;
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "line " + std::to_string(i) + "\n";
    b.addText("TEXT", text);
    std::string code(3000, '\0');
    for (size_t i = 0; i < code.size(); ++i)
        code[i] = static_cast<char>(i * 31);
    b.addBinary("CODE", 0x4000, code);
    auto volume = volumeOf(b);
    const std::map<std::string, std::string> want = {{"TEXT", text}, {"CODE", code}};
    for (const auto& [name, contents] : want) {
        SCOPED_TRACE(name);
        auto file = volume->open(idOf(*volume, name));
        EXPECT_EQ(file->size(), contents.size());
        FS::ReadResult result;
        for (size_t piece : {1u, 100u, 256u, 4096u}) {
            std::string joined;
            for (uint64_t at = 0; at < contents.size(); at += piece) {
                file->read(at, piece, result);
                joined += result.bytes();
            }
            EXPECT_EQ(joined, contents);
        }
        file->read(contents.size(), 10, result);
        EXPECT_EQ(result.size(), 0u);
        file->read(contents.size() + 5000, 10, result);
        EXPECT_EQ(result.size(), 0u);
    }
}

// statfs: the disk in 256-byte sectors, free as the VTOC's bitmap says.
TEST(DOSVolume, Stats) {
    for (unsigned tracks : {35u, 40u, 50u}) {
        SCOPED_TRACE(tracks);
        DOSBuilder b(tracks);
        b.addFile("DATA", 0x08, std::string(5000, 'x'));
        auto volume = volumeOf(b);
        FS::VolumeStats s = volume->stats();
        EXPECT_EQ(s.blockSize, 256u);
        EXPECT_EQ(s.blocks, tracks * 16u);
        EXPECT_EQ(s.freeBlocks, b.freeSectors());
        EXPECT_EQ(s.availableBlocks, b.freeSectors());
        EXPECT_EQ(s.files, 1u);
        EXPECT_EQ(s.freeFiles, 15u * 7 - 1);
        EXPECT_TRUE(s.readOnly);
    }
}

// A file whose size cannot be known (a sector of its list or of its text is unreadable)
// answers EIO on stat and open; the rest is served.
TEST(DOSVolume, UnreadableFileAnswersEIO) {
    DOSBuilder b;
    b.addText("GOOD", "good\n");
    b.addText("BAD", "bad\n");
    b.build();
    // The bad file's only data sector; its block fails along with the other half, which
    // must hold nothing of the good file's.
    const unsigned block = blockOf(b.placement(1).data[0]);
    ASSERT_NE(block, blockOf(b.placement(0).data[0]));
    ASSERT_NE(block, blockOf(b.placement(0).lists[0]));
    DOSVolume volume(std::make_shared<FailingDevice>(b.buildProDOSOrder(), block), kImageTime);
    // Listed, but a lookup fails as a stat does.
    const FS::DirectoryEntry* listed = volume.directory(FS::kRootId)->find("BAD");
    ASSERT_TRUE(listed);
    const FS::NodeId bad = listed->id;
    EXPECT_EQ(errnoOf([&] { volume.lookup(FS::kRootId, "BAD"); }), EIO);
    EXPECT_EQ(errnoOf([&] { volume.info(bad); }), EIO);
    EXPECT_EQ(errnoOf([&] { volume.open(bad); }), EIO);
    EXPECT_EQ(readWhole(volume, idOf(volume, "GOOD")), "good\n");
    EXPECT_FALSE(volume.disk()->damage().empty());
}

namespace {

void setModified(const std::string& path, time_t when) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

} // namespace

// A refresh reads the image afresh: a changed catalog shows, ids of unchanged places stay,
// the nodes take the image's new time, and a file opened before keeps what it read.
TEST(DOSVolume, RefreshReadsTheImageAfresh) {
    testsupport::TempDir dir;
    const std::string path = dir.file("disk.do");
    DOSBuilder before;
    before.addText("ONE", "1\n");
    before.write(path);
    setModified(path, 1000000);
    auto device =
        Device::BlockDevice::Open(path.c_str(), File::ReadOnly, Device::kImageTypeDOSOrder);
    DOSVolume volume(device, path);
    EXPECT_EQ(volume.info(FS::kRootId).modified, 1000000);
    const FS::NodeId one = idOf(volume, "ONE");
    auto opened = volume.open(one);
    DOSBuilder after;
    after.addText("ONE", "changed\n");
    after.addText("TWO", "2\n");
    // Rewritten in place, so the device's mapping sees the new bytes.
    std::vector<uint8_t> bytes = after.build();
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    setModified(path, 2000000);
    volume.refresh();
    EXPECT_EQ(volume.info(FS::kRootId).modified, 2000000);
    EXPECT_EQ(volume.info(one).modified, 2000000);
    EXPECT_EQ(idOf(volume, "ONE"), one);
    EXPECT_EQ(readWhole(volume, one), "changed\n");
    EXPECT_EQ(readWhole(volume, idOf(volume, "TWO")), "2\n");
    FS::ReadResult result;
    opened->read(0, 100, result);
    EXPECT_EQ(result.bytes(), "1\n");

    // An image that is no longer a DOS disk answers EIO, until it is one again.
    std::vector<uint8_t> zeros(bytes.size(), 0);
    f = std::fopen(path.c_str(), "r+b");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(zeros.data(), 1, zeros.size(), f), zeros.size());
    std::fclose(f);
    testing::internal::CaptureStderr();
    volume.refresh();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no readable DOS 3.3 disk"),
              std::string::npos);
    EXPECT_EQ(errnoOf([&] { volume.directory(FS::kRootId); }), EIO);
    EXPECT_EQ(errnoOf([&] { volume.info(FS::kRootId); }), EIO);
    EXPECT_EQ(errnoOf([&] { volume.stats(); }), EIO);
    EXPECT_FALSE(volume.disk());
    opened->read(0, 100, result);
    EXPECT_EQ(result.bytes(), "1\n");
    f = std::fopen(path.c_str(), "r+b");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    volume.refresh();
    EXPECT_EQ(readWhole(volume, idOf(volume, "TWO")), "2\n");
}

// Many threads listing, looking up and reading at once all see the same bytes.
TEST(DOSVolume, ConcurrentReaders) {
    DOSBuilder b;
    std::map<std::string, std::string> want;
    for (int i = 0; i < 20; ++i) {
        std::string name = "FILE" + std::to_string(i);
        std::string text;
        for (int k = 0; k < 15 * (i + 1); ++k)
            text += name + " line " + std::to_string(k) + "\n";
        b.addText(name, text);
        want[name] = text;
    }
    auto volume = volumeOf(b);
    std::atomic<unsigned> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (const auto& [name, text] : want) {
                    auto found = volume->lookup(FS::kRootId, name);
                    if (!found || found->size != text.size()) {
                        ++wrong;
                        continue;
                    }
                    auto file = volume->open(found->id);
                    FS::ReadResult result;
                    std::string joined;
                    for (uint64_t at = 0; at < text.size(); at += 1000 + t) {
                        file->read(at, 1000 + t, result);
                        joined += result.bytes();
                    }
                    wrong += joined != text;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0u);
}

namespace {

// A device whose reads fail while `failing` is set.
class FlakyDevice : public testsupport::MemoryDevice {
public:
    explicit FlakyDevice(std::vector<uint8_t> bytes) : MemoryDevice(std::move(bytes), true) {}
    void read(unsigned block, void* buffer) override {
        if (failing)
            throw Pellix::Exception("FlakyDevice: unreadable block");
        MemoryDevice::read(block, buffer);
    }
    std::atomic<bool> failing{false};
};

} // namespace

// A text file is decoded at its first open and kept for every later one, until the image
// changes; a decoding that failed is not kept.
TEST(DOSVolume, TextIsDecodedOnceUntilTheImageChanges) {
    DOSBuilder b;
    const std::string text(3000, 'x');
    b.addText("NOTES", text + "\n");
    auto device = std::make_shared<FlakyDevice>(b.buildProDOSOrder());
    DOSVolume volume(device, kImageTime);
    const FS::NodeId notes = idOf(volume, "NOTES");

    device->failing = true;
    EXPECT_THROW(volume.open(notes), Pellix::Exception);
    device->failing = false;
    EXPECT_EQ(readWhole(volume, notes), text + "\n");
    const unsigned decoded = device->reads();
    device->failing = true;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(readWhole(volume, notes), text + "\n");
    device->failing = false;
    EXPECT_EQ(device->reads(), decoded);

    volume.refresh();
    const unsigned refreshed = device->reads();
    EXPECT_EQ(readWhole(volume, notes), text + "\n");
    EXPECT_GT(device->reads(), refreshed);
}
