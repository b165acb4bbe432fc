// The ProDOS changes on image files of every container that holds a writable ProDOS volume, and
// on copies of the shared real images: after the changes and a sync the image reopens, passes
// the check and reads through a fresh reader as it should; a DiskCopy image's checksum is right
// as soon as the change is synced.

#include "Device/BlockDevice.h"
#include "Device/DiskCopy42Image.h"
#include "Endian/Endian.h"
#include "Pellix/Exception.h"
#include "ProDOS/Check.h"
#include "ProDOS/VolumeWriter.h"
#include "support/Containers.h"
#include "support/MemoryDevice.h"
#include "support/Patterns.h"
#include "support/ProDOSSnapshot.h"
#include "support/TestData.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using ProDOS::EntryInfo;
using ProDOS::VolumeWriter;
using testsupport::pattern;

namespace {

// Runs one fixed series of ProDOS changes on many images and compares snapshots taken before and
// after. change() drives a VolumeWriter and returns the bytes the new file's two forks should
// hold, and expectChanged() checks that the old files are untouched and the new one matches. The
// first test wraps one built volume in each container type; the second works on temporary copies
// of the shared images. Both let the writer go before reopening the image read-only, so the
// results come from the file.
constexpr unsigned kRoot = VolumeWriter::kVolumeDirectory;

// The same changes on any writable volume; returns what the new files should hold.
std::map<std::string, std::vector<uint8_t>> change(VolumeWriter& w) {
    // At their fullest the additions hold 17 blocks: 1 for the directory, 9 for the data fork (8
    // data, 1 index), 1 extended key block, 3 for the resource fork and 3 for "Gone".
    EntryInfo dir = w.mkdir(kRoot, "Pellix.Dir", {});
    EntryInfo f = w.create(kRoot, "Written", {0x06, 0x0800, 0xE3, {}, {}});
    std::vector<uint8_t> data = pattern(4000, 1); // a sapling; one real volume has 23 free blocks
    EXPECT_EQ(w.write(f.address, 0, 0, data.data(), data.size()), data.size());
    // An entry's address follows its slot in a directory, so the move gives the file a new one.
    // From here on use moved.address, not f.address.
    EntryInfo moved = w.rename(kRoot, "Written", dir.keyPointer, "Moved");
    w.addResourceFork(moved.address);
    std::vector<uint8_t> rsrc = pattern(900, 2);
    EXPECT_EQ(w.write(moved.address, 1, 0, rsrc.data(), rsrc.size()), rsrc.size());
    EntryInfo gone = w.create(dir.keyPointer, "Gone", {});
    EXPECT_EQ(w.write(gone.address, 0, 0, data.data(), 1000), 1000u);
    // Created as "Gone" and removed as "GONE": names match whatever their case. Its three blocks
    // must come back, or the later checks count them as leaked.
    w.unlink(dir.keyPointer, "GONE");
    // The sync has to come before the return, because one caller reads the image file while the
    // writer is still open.
    w.sync();
    // Keys are upper-case paths, as in the snapshots. The ".rsrc" key exists only in this map; a
    // snapshot keeps both forks under one path.
    return {{"PELLIX.DIR/MOVED", data}, {"PELLIX.DIR/MOVED.rsrc", rsrc}};
}

void expectChanged(const std::map<std::string, testsupport::ProDOSFileImage>& before,
                   const std::map<std::string, testsupport::ProDOSFileImage>& after,
                   const std::map<std::string, std::vector<uint8_t>>& made) {
    for (const auto& [path, f] : before) {
        auto it = after.find(path);
        // Fatal, because the next line dereferences the iterator.
        ASSERT_NE(it, after.end()) << path;
        EXPECT_TRUE(it->second == f) << path;
    }
    // Two more paths: the directory and the moved file. A leftover "WRITTEN" would make it three.
    ASSERT_EQ(after.size(), before.size() + 2);
    EXPECT_EQ(after.at("PELLIX.DIR/MOVED").data, made.at("PELLIX.DIR/MOVED"));
    EXPECT_EQ(after.at("PELLIX.DIR/MOVED").resource, made.at("PELLIX.DIR/MOVED.rsrc"));
    EXPECT_EQ(after.count("PELLIX.DIR/GONE"), 0u);
}

TEST(ProDOSWriteImages, EveryWritableContainer) {
    const struct {
        const char* name;
        unsigned type;
    } kinds[] = {
        {"volume.po", Device::kImageTypeProDOSOrder}, {"volume.do", Device::kImageTypeDOSOrder},
        {"volume.2mg", Device::kImageType2IMG},       {"volume.dc", Device::kImageTypeDC42},
        {"volume.dvx", Device::kImageTypeDavex},
    };
    Tools::ProDOSBuilder b("Images", 280);
    b.addFile("Hello", "Hello\r");
    b.addFile("Sub/Data", pattern(3000, 3));
    const std::vector<uint8_t> blocks = b.build();
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        testsupport::TempDir dir;
        const std::string path = dir.file(k.name);
        // A fatal failure inside a helper only leaves the helper; this wrapper ends the test as
        // well.
        ASSERT_NO_FATAL_FAILURE(testsupport::writeContainer(path, k.type, blocks, "IMAGES"));
        // The lambda confines the read-only device, which is gone before the image is opened for
        // writing.
        auto before = [&] {
            auto device = Device::BlockDevice::Open(path.c_str(), File::ReadOnly, k.type);
            return testsupport::prodosSnapshot(device);
        }();
        std::map<std::string, std::vector<uint8_t>> made;
        {
            auto device = Device::BlockDevice::Open(path.c_str(), File::ReadWrite, k.type);
            VolumeWriter w(device);
            ASSERT_TRUE(w.writable());
            made = change(w);
            if (k.type == Device::kImageTypeDC42) {
                // Synced, the image's checksum already covers the change.
                std::string bytes = testsupport::readFile(path);
                const uint8_t* header = reinterpret_cast<const uint8_t*>(bytes.data());
                // The stored sum is big-endian at offset 72 and covers only the 280 * 512 = 143360
                // data bytes after the 84-byte header.
                EXPECT_EQ(BigEndian::Read32(header, 72),
                          Device::DiskCopy42Image::Checksum(header + 84, 280 * 512));
            }
        }
        auto device = Device::BlockDevice::Open(path.c_str(), File::ReadOnly, k.type);
        EXPECT_EQ(testsupport::prodosFindings(*device), "");
        expectChanged(before, testsupport::prodosSnapshot(device), made);
    }
}

TEST(ProDOSWriteImages, CopiesOfTheRealImages) {
    PELLIX_REQUIRE_TESTDATA();
    for (const testsupport::Json* e : testsupport::manifestEntries("fs", "prodos")) {
        const std::string image = (*e)["image"].asString();
        // With a start of 0, rfind can match only at the beginning, so this is a prefix test.
        if (image.rfind("prodos/", 0) != 0)
            continue;
        SCOPED_TRACE(image);
        testsupport::TempDir dir;
        const std::string path = dir.file(std::filesystem::path(image).filename().string());
        std::filesystem::copy_file(testsupport::testDataPath(image), path);
        // The copy can inherit read-only permissions from its source, which would make the
        // read-write open fail.
        std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add);
        const unsigned type = Device::BlockDevice::ImageType(path.c_str(), 0);
        auto device = Device::BlockDevice::Open(path.c_str(), File::ReadWrite, type);
        const auto before = testsupport::prodosSnapshot(device);
        // A baseline from before the changes: a sound image may already have leaked blocks or
        // other findings.
        const ProDOS::CheckReport opened = ProDOS::Check::Run(*device);
        std::map<std::string, std::vector<uint8_t>> made;
        {
            VolumeWriter w(device);
            if (!w.writable()) {
                // Refused volumes are the damaged ones and the locked 2IMG.
                EXPECT_TRUE(!opened.sound() || device->readOnly());
                const std::string bytes = testsupport::readFile(path);
                EXPECT_THROW(w.create(kRoot, "New", {}), Pellix::Exception);
                device.reset();
                EXPECT_EQ(testsupport::readFile(path), bytes);
                continue;
            }
            made = change(w);
        }
        device.reset();
        device = Device::BlockDevice::Open(path.c_str(), File::ReadOnly, type);
        const ProDOS::CheckReport after = ProDOS::Check::Run(*device);
        EXPECT_TRUE(after.sound());
        // Compared with the baseline, not with zero: an image that opened with 5 leaked blocks
        // must still have 5.
        EXPECT_EQ(after.leakedBlocks, opened.leakedBlocks);
        EXPECT_EQ(after.findings.size(), opened.findings.size());
        expectChanged(before, testsupport::prodosSnapshot(device), made);
    }
}

// One byte of a real volume changed so that two entries share a key block, with equal storage
// type, blocks used and end of file: damage, not a move (no entry carries the mark), so the
// volume is refused for writing and opening it changes nothing.
TEST(ProDOSWriteImages, TwoEntriesOfOneFileWithoutTheMarkAreNotRepaired) {
    PELLIX_REQUIRE_TESTDATA();
    std::vector<uint8_t> image;
    {
        const std::string bytes =
            testsupport::readFile(testsupport::testDataPath("prodos/simple-dir-test.po"));
        image.assign(bytes.begin(), bytes.end());
    }
    ASSERT_EQ(image.at(12582), 0x21);
    image[12582] = 0x23;
    auto device = testsupport::MemoryDevice::Make(image, false);
    const auto before = testsupport::prodosSnapshot(device);
    {
        VolumeWriter w(device);
        EXPECT_FALSE(w.writable());
        EXPECT_FALSE(w.openingCheck().sound());
    }
    EXPECT_EQ(device->bytes(), image);
    EXPECT_EQ(testsupport::prodosSnapshot(device), before);
}

// A small volume at the start of a large sparse file: a writable open reserves room on the host
// disk for the volume's blocks only, and the changes land in them.
TEST(ProDOSWriteImages, OnlyTheVolumesBlocksAreReserved) {
    testsupport::TempDir dir;
    const std::string path = dir.file("sparse.po");
    Tools::ProDOSBuilder b("Small", 280);
    b.addFile("Keep", pattern(3000));
    b.write(path);
    ASSERT_EQ(::truncate(path.c_str(), off_t{4} << 30), 0);
    {
        auto device =
            Device::BlockDevice::Open(path.c_str(), File::ReadWrite, Device::kImageTypeProDOSOrder);
        VolumeWriter w(device);
        ASSERT_TRUE(w.writable());
        const EntryInfo made = w.create(kRoot, "New", {});
        const std::vector<uint8_t> bytes = pattern(20000, 2);
        w.write(made.address, 0, 0, bytes.data(), bytes.size());
        w.sync();
    }
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t{4} << 30);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t{1} << 20);
    auto device =
        Device::BlockDevice::Open(path.c_str(), File::ReadOnly, Device::kImageTypeProDOSOrder);
    EXPECT_EQ(testsupport::prodosFindings(*device), "");
    EXPECT_EQ(testsupport::prodosSnapshot(device)["NEW"].data, pattern(20000, 2));
}

} // namespace
