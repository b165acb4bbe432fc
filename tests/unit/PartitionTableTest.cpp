// Images of several volumes: the Apple partition map, MicroDrive and CFFA layouts, each
// partition served through a window compared with the same volume as a flat image, and the
// windows' refusal of every block outside them.
#include "Device/PartitionTable.h"
#include "Device/BlockDevice.h"
#include "Device/PartitionDevice.h"
#include "Device/SectorSwapDevice.h"
#include "Device/VolumeChooser.h"
#include "Pellix/Exception.h"
#include "ProDOS/Disk.h"
#include "support/DiskFixtures.h"
#include "support/MemoryDevice.h"
#include "support/Sha256.h"
#include "support/TestData.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using Device::FileSystem;
using Device::PartitionTable;
using Device::VolumeChooser;
using testsupport::MemoryDevice;

namespace {

using Bytes = std::vector<uint8_t>;

// The name shows in the contents as well: README quotes it and SUB/DATA repeats its first letter
// 9000 times. Volumes with different initials therefore cannot pass for one another. SUB is added
// before the file inside it.
Bytes prodosVolume(const std::string& name, unsigned blocks) {
    Tools::ProDOSBuilder b(name, blocks);
    b.addFile("README", "Hello from " + name + "\r").fileType = 0x04;
    b.addDirectory("SUB");
    b.addFile("SUB/DATA", std::string(9000, static_cast<char>(name[0])));
    return b.build();
}

Bytes blocksOf(Device::BlockDevice& device) {
    // Widened before multiplying, so the byte count is not limited to 32 bits.
    Bytes out(size_t(device.blocks()) * 512);
    for (unsigned b = 0; b < device.blocks(); ++b)
        device.read(b, &out[size_t(b) * 512]);
    return out;
}

// Every entry of a ProDOS volume, depth first, with the digest of its data.
void walk(Disk& disk, const std::vector<FileEntry>& entries, const std::string& prefix,
          std::vector<std::string>& out) {
    // Returns void because ASSERT_GE needs a plain return. A failed directory read ends this level
    // only, and the caller goes on with its next entry.
    for (const FileEntry& e : entries) {
        std::string path = prefix + e.name;
        // Storage type 0xD marks a subdirectory. Its own line ends in a slash and comes before its
        // children, so SUB/ precedes SUB/DATA.
        if (e.storageType == 0xD) {
            SubdirEntry header;
            std::vector<FileEntry> children;
            ASSERT_GE(disk.ReadDirectory(e.keyPointer, &header, &children), 0) << path;
            out.push_back(path + "/");
            walk(disk, children, path + "/", out);
            continue;
        }
        unsigned size = 0;
        int error = 0;
        // The buffer belongs to the caller. A null result puts the error number into the line
        // instead of a digest, so a file that cannot be read still takes part in the comparison.
        uint8_t* data = disk.ReadFile(e, 0, &size, &error);
        out.push_back(
            path + " " + std::to_string(e.eof) + " " +
            (data ? testsupport::sha256Hex(data, size) : "error " + std::to_string(error)));
        delete[] data;
    }
}

// The first line is the volume, such as "/WORK 400", and the entries follow. The read is checked
// with EXPECT, since an ASSERT cannot return from a function with a value.
std::vector<std::string> listing(const std::shared_ptr<Device::BlockDevice>& device) {
    Disk disk(device);
    VolumeEntry volume;
    std::vector<FileEntry> entries;
    std::vector<std::string> out;
    EXPECT_GE(disk.ReadVolume(&volume, &entries), 0);
    out.push_back(std::string("/") + volume.name + " " + std::to_string(volume.totalBlocks));
    walk(disk, entries, "", out);
    return out;
}

// The partition as served and the same bytes as a flat image of their own read alike, block for
// block and file for file.
void expectSameVolume(const std::shared_ptr<Device::BlockDevice>& window, const Bytes& flat) {
    // The block counts are compared first and fatally, so the byte and file comparisons run on
    // devices of equal size.
    auto alone = MemoryDevice::Make(flat);
    ASSERT_EQ(window->blocks(), alone->blocks());
    EXPECT_EQ(blocksOf(*window), flat);
    std::vector<std::string> served = listing(window);
    EXPECT_EQ(served, listing(alone));
    // The volume line is present even when reading fails, so two equally broken listings would
    // match. More than one line proves that at least one entry was found.
    EXPECT_GT(served.size(), 1u);
}

// ---- The shared multi-partition image ----

TEST(PartitionTableTestData, MultiPartIsListedAndItsProDOSPartitionServed) {
    PELLIX_REQUIRE_TESTDATA();
    const std::string path = testsupport::testDataPath("other/MultiPart.hdv");
    auto image = Device::BlockDevice::Open(path.c_str(), File::ReadOnly, 0);
    ASSERT_TRUE(image);

    EXPECT_EQ(PartitionTable::Listing(*image, "MultiPart.hdv"),
              (std::vector<std::string>{
                  "MultiPart.hdv: Apple partition map, 3 partitions and 5 DOS 3.3 volumes inside "
                  "them",
                  "   #       start      blocks  type                  holds          volume",
                  "   1           4        1600  Apple_PRODOS          ProDOS         Mixed.Disk",
                  "   2        1604        1600  Apple_HFS             HFS            New Disk",
                  "   3           1           3  Apple_partition_map   -",
                  "   4         204         280  DOS.MASTER            DOS 3.3        volume 1  "
                  "(inside partition 1)",
                  "   5         484         280  DOS.MASTER            DOS 3.3        volume 2  "
                  "(inside partition 1)",
                  "   6         764         280  DOS.MASTER            DOS 3.3        volume 3  "
                  "(inside partition 1)",
                  "   7        1044         280  DOS.MASTER            DOS 3.3        volume 4  "
                  "(inside partition 1)",
                  "   8        1324         280  DOS.MASTER            DOS 3.3        volume 5  "
                  "(inside partition 1)",
              }));

    Device::VolumeChoice choice =
        VolumeChooser::Choose(image, "pellix", "MultiPart.hdv", FileSystem::ProDOS);
    ASSERT_TRUE(choice.device);
    EXPECT_EQ(choice.partition, 1u);
    EXPECT_EQ(choice.notice,
              "pellix: MultiPart.hdv holds an Apple partition map of 8 partitions: serving "
              "partition 1 (Apple_PRODOS, ProDOS volume Mixed.Disk, 1600 blocks from block 4); "
              "choose another with --partition=N");

    // Cut out as dd would, the partition is a flat image that reads the same.
    std::string all = testsupport::readFile(path);
    expectSameVolume(choice.device, Bytes(all.begin() + 4 * 512, all.begin() + 1604 * 512));

    const std::pair<unsigned, const char*> asked[] = {
        {1, ""},
        {2, "pellix: partition 2 of MultiPart.hdv holds an HFS volume, not ProDOS: no program of "
            "this package reads HFS"},
        {3, "pellix: partition 3 of MultiPart.hdv holds no volume this program can read"},
        {4,
         "pellix: partition 4 of MultiPart.hdv holds a DOS 3.3 volume, not ProDOS: mount it with "
         "pellix_dos"},
        {9, "pellix: MultiPart.hdv has no partition 9: its Apple partition map lists 8"},
    };
    for (const auto& [n, line] : asked) {
        choice = VolumeChooser::Choose(image, "pellix", "MultiPart.hdv", FileSystem::ProDOS, n);
        EXPECT_EQ(choice.refusal, line) << n;
        EXPECT_EQ(choice.device != nullptr, *line == 0) << n;
        EXPECT_EQ(choice.notice, "") << n;
    }
}

// ---- Made layouts ----

TEST(PartitionTableMade, AnApplePartitionMapOfProDOSAndHFS) {
    // HFS is put first, so serving ProDOS by default means passing over partition 1.
    const Bytes prodos = prodosVolume("WORK", 400);
    const Bytes hfs = testsupport::hfsVolume(300, "Mac Side");
    std::vector<unsigned> starts;
    auto image = MemoryDevice::Make(testsupport::apmImage(
        {{"Apple_HFS", "MacOS", hfs}, {"Apple_PRODOS", "ProDOS", prodos}}, &starts));

    auto findings = Device::FileSystemProbe::Probe(*image);
    // The probe reports the map alone, not the volumes inside its partitions.
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].fs, FileSystem::PartitionMap);
    // Without an image name the heading has no prefix. The first volume starts at 64, behind the
    // 63 blocks of the map, and the second at 64 + 300 = 364.
    EXPECT_EQ(PartitionTable::Listing(*image),
              (std::vector<std::string>{
                  "Apple partition map, 3 partitions",
                  "   #       start      blocks  type                  holds          volume",
                  "   1          64         300  Apple_HFS             HFS            Mac Side",
                  "   2         364         400  Apple_PRODOS          ProDOS         WORK",
                  "   3           1          63  Apple_partition_map   -",
              }));

    Device::PartitionLayout layout = PartitionTable::Read(*image);
    ASSERT_EQ(layout.partitions.size(), 3u);
    EXPECT_EQ(layout.damage, "");
    // The vector counts from 0 and the listing from 1, so this is partition 1. Open serves it
    // although it holds HFS; turning down a file system is the chooser's part.
    EXPECT_EQ(blocksOf(*PartitionTable::Open(image, layout.partitions[0])), hfs);

    // Without a number the first ProDOS partition is served, saying which.
    Device::VolumeChoice choice =
        VolumeChooser::Choose(image, "pellix", "cd.iso", FileSystem::ProDOS);
    ASSERT_TRUE(choice.device);
    EXPECT_EQ(choice.partition, 2u);
    EXPECT_EQ(choice.notice, "pellix: cd.iso holds an Apple partition map of 3 partitions: "
                             "serving partition 2 (Apple_PRODOS, ProDOS volume WORK, 400 blocks "
                             "from block 364); choose another with --partition=N");
    expectSameVolume(choice.device, prodos);

    // When no partition fits, the refusal sums up what each one holds.
    choice = VolumeChooser::Choose(image, "pellix_pascal", "cd.iso", FileSystem::Pascal);
    EXPECT_FALSE(choice.device);
    EXPECT_EQ(choice.refusal,
              "pellix_pascal: cd.iso holds an Apple partition map with no Apple Pascal volume in "
              "its 3 partitions (1: HFS, 2: ProDOS, 3: -): list them with pellix --list cd.iso");
}

// Two letters in block 1 make no map: it also needs its driver descriptor in block 0 or the
// entry that maps the map itself.
TEST(PartitionTableMade, AMapNeedsItsDescriptorOrItsOwnEntry) {
    Bytes bytes = testsupport::apmImage({{"Apple_PRODOS", "P", prodosVolume("P", 280)}});
    // Clears the descriptor's signature in block 0. The map is still accepted, because its second
    // entry, in block 2, maps the map itself.
    bytes[0] = bytes[1] = 0;
    EXPECT_EQ(PartitionTable::Read(*MemoryDevice::Make(bytes)).scheme, FileSystem::PartitionMap);
    Bytes orphan = bytes;
    // The type name sits 0x30 bytes into the entry. "Apple_Free" and nine zeros make 19 bytes, the
    // length of "Apple_partition_map"; without the zeros the tail of the old name would remain.
    // With descriptor and own entry both gone, no map is recognised.
    std::memcpy(&orphan[2 * 512 + 0x30], "Apple_Free\0\0\0\0\0\0\0\0\0", 19);
    EXPECT_EQ(PartitionTable::Read(*MemoryDevice::Make(orphan)).scheme, FileSystem::None);
    // Puts the descriptor's signature back, which is enough on its own although the map's entry is
    // still missing.
    orphan[0] = 0x45;
    orphan[1] = 0x52;
    EXPECT_EQ(PartitionTable::Read(*MemoryDevice::Make(orphan)).scheme, FileSystem::PartitionMap);
}

TEST(PartitionTableMade, AMicroDriveCardOfTwoProDOSVolumes) {
    const Bytes first = prodosVolume("ONE", 500);
    const Bytes second = prodosVolume("TWO", 700);
    std::vector<unsigned> starts;
    auto image = MemoryDevice::Make(testsupport::microDriveImage({first, second}, &starts));
    // The first volume begins at block 256 and the second directly after its 500 blocks, at 756.
    ASSERT_EQ(starts, (std::vector<unsigned>{256, 756}));

    EXPECT_EQ(PartitionTable::Listing(*image),
              (std::vector<std::string>{
                  "MicroDrive partition table, 2 partitions",
                  "   #       start      blocks  type                  holds          volume",
                  "   1         256         500  MicroDrive            ProDOS         ONE",
                  "   2         756         700  MicroDrive            ProDOS         TWO",
              }));
    // Asking for both numbers checks that the second start is applied too, and not just the first.
    for (unsigned n : {1u, 2u}) {
        Device::VolumeChoice choice =
            VolumeChooser::Choose(image, "pellix", "card.img", FileSystem::ProDOS, n);
        ASSERT_TRUE(choice.device) << choice.refusal;
        EXPECT_EQ(choice.partition, n);
        expectSameVolume(choice.device, n == 1 ? first : second);
    }
    Device::VolumeChoice choice =
        VolumeChooser::Choose(image, "pellix", "card.img", FileSystem::ProDOS);
    // Both partitions would do here, so the lowest number wins.
    EXPECT_EQ(choice.partition, 1u);
    EXPECT_EQ(choice.notice, "pellix: card.img holds a MicroDrive partition table of 2 "
                             "partitions: serving partition 1 (MicroDrive, ProDOS volume ONE, 500 "
                             "blocks from block 256); choose another with --partition=N");
}

// A CFFA card has no table: a volume at the start of each 32 MiB. The image is sparse, so the
// card costs only the blocks its two small volumes use.
TEST(PartitionTableMade, ACFFACardOfVolumesEvery32MiB) {
    testsupport::TempDir dir;
    const std::string path = dir.file("card.po");
    const Bytes first = prodosVolume("FIRST", 280);
    const Bytes second = prodosVolume("SECOND", 1600);
    {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, first.data(), first.size(), 0), ssize_t(first.size()));
        // The second volume goes to block 65536, 32 MiB into the file, and leaves a hole after the
        // 280 blocks of the first.
        ASSERT_EQ(::pwrite(fd, second.data(), second.size(), off_t(65536) * 512),
                  ssize_t(second.size()));
        // Extends the file to three slots, 96 MiB. The third slot is all zeros, holds no volume
        // and is missing from the listing.
        ASSERT_EQ(::ftruncate(fd, off_t(3) * 65536 * 512), 0);
        ::close(fd);
    }
    auto image = Device::BlockDevice::Open(path.c_str(), File::ReadOnly, 0);
    ASSERT_TRUE(image);
    EXPECT_EQ(PartitionTable::Listing(*image),
              (std::vector<std::string>{
                  "CFFA card layout, 2 partitions",
                  "   #       start      blocks  type                  holds          volume",
                  "   1           0       65536  CFFA                  ProDOS         FIRST",
                  "   2       65536       65536  CFFA                  ProDOS         SECOND",
              }));
    Device::VolumeChoice choice =
        VolumeChooser::Choose(image, "pellix", "card.po", FileSystem::ProDOS, 2);
    ASSERT_TRUE(choice.device) << choice.refusal;
    // The window spans the whole slot of 65536 blocks, although the volume in it has 1600.
    EXPECT_EQ(choice.device->blocks(), 65536u);
    Bytes served = blocksOf(*choice.device);
    // Only the first 1600 blocks can be compared with the built volume; what follows belongs to
    // the rest of the slot.
    EXPECT_EQ(Bytes(served.begin(), served.begin() + second.size()), second);
    Bytes flat = served;
    // The flat copy is made from the served bytes, because `second` alone is shorter than the
    // window and the block counts would differ.
    auto alone = MemoryDevice::Make(flat);
    EXPECT_EQ(listing(choice.device), listing(alone));

    // One volume alone on a large image is just that volume.
    auto lone = MemoryDevice::Make([&] {
        // The resize fills up with zeros, so the later slots are empty and a single volume is not
        // taken for a card.
        Bytes b = first;
        b.resize(size_t(3) * 65536 * 512);
        return b;
    }());
    EXPECT_EQ(PartitionTable::Read(*lone).scheme, FileSystem::None);
}

// A map that claims more than the image holds: the partition is cut to the image, or, past its
// end, listed but never opened.
TEST(PartitionTableMade, PartitionsPastTheImagesEnd) {
    Bytes bytes = testsupport::apmImage({{"Apple_PRODOS", "A", prodosVolume("A", 280)},
                                         {"Apple_PRODOS", "B", prodosVolume("B", 280)}});
    // B starts at 64 + 280 = 344 and claims 280 blocks, but the image now ends at block 444, which
    // leaves 100 of them.
    bytes.resize((64 + 280 + 100) * 512);
    auto image = MemoryDevice::Make(bytes);
    Device::PartitionLayout layout = PartitionTable::Read(*image);
    ASSERT_EQ(layout.partitions.size(), 3u);
    EXPECT_EQ(layout.partitions[1].usable, 100u);
    EXPECT_EQ(layout.damage, "partition 2 ends past the image");
    EXPECT_EQ(PartitionTable::Open(image, layout.partitions[1])->blocks(), 100u);
    // Element 3 is partition 2, after the heading, the column titles and partition 1. The row
    // keeps the claimed 280 blocks and adds what the image really has.
    EXPECT_EQ(
        PartitionTable::Listing(*image)[3],
        "   2         344         280  Apple_PRODOS          ProDOS         B  (100 blocks in "
        "the image)");

    // The image now ends exactly where B starts. Nothing of B is usable, so Open returns null and
    // the listing cannot say what it holds.
    bytes.resize((64 + 280) * 512);
    image = MemoryDevice::Make(bytes);
    layout = PartitionTable::Read(*image);
    EXPECT_EQ(layout.partitions[1].usable, 0u);
    EXPECT_FALSE(PartitionTable::Open(image, layout.partitions[1]));
    EXPECT_EQ(PartitionTable::Listing(*image)[3], "   2         344         280  Apple_PRODOS      "
                                                  "    -                (past the image's end)");
    EXPECT_EQ(VolumeChooser::Choose(image, "pellix", "hd.hdv", FileSystem::ProDOS, 2).refusal,
              "pellix: partition 2 of hd.hdv lies past the end of the image");

    // An entry of no blocks is listed as it is, and empty.
    bytes = testsupport::apmImage({{"Apple_Free", "", {}}});
    // An entry of 0 blocks has nothing that could lie past the end, so it is not reported as
    // damage, and its refusal says empty, not missing.
    image = MemoryDevice::Make(bytes);
    EXPECT_EQ(PartitionTable::Read(*image).damage, "");
    EXPECT_EQ(PartitionTable::Listing(*image)[2],
              "   1          64           0  Apple_Free            -");
    EXPECT_EQ(VolumeChooser::Choose(image, "pellix", "hd.hdv", FileSystem::ProDOS, 1).refusal,
              "pellix: partition 1 of hd.hdv is empty");
}

TEST(PartitionTableMade, AFlatImageIsOnePartition) {
    auto image = MemoryDevice::Make(prodosVolume("FLAT", 280));
    EXPECT_EQ(PartitionTable::Listing(*image),
              (std::vector<std::string>{
                  "no partition table: the whole image is one volume",
                  "   #       start      blocks  type                  holds          volume",
                  "   1           0         280  -                     ProDOS         FLAT",
              }));
    // open_memstream collects the output in a buffer that it allocates and grows itself.
    char* printed = nullptr;
    size_t length = 0;
    std::FILE* out = ::open_memstream(&printed, &length);
    ASSERT_TRUE(out);
    // The newline in the name must come out as \x0a, or it would split the heading into two lines.
    PartitionTable::PrintListing(out, *image, "flat\n.po");
    // Closing flushes the stream; until then the pointer and the length need not be up to date.
    std::fclose(out);
    EXPECT_EQ(std::string(printed, length),
              "flat\\x0a.po: no partition table: the whole image is one volume\n"
              "   #       start      blocks  type                  holds          volume\n"
              "   1           0         280  -                     ProDOS         FLAT\n");
    // The buffer outlives the stream and has to be freed by the caller.
    std::free(printed);

    Device::VolumeChoice choice =
        VolumeChooser::Choose(image, "pellix", "flat.po", FileSystem::ProDOS, 1);
    // The very same device comes back, not a window over it, and partition 0 says that no
    // partition was chosen although 1 was asked for.
    EXPECT_EQ(choice.device, image);
    EXPECT_EQ(choice.partition, 0u);
    EXPECT_EQ(VolumeChooser::Choose(image, "pellix", "flat.po", FileSystem::ProDOS, 2).refusal,
              "pellix: flat.po has no partition table: its only partition is 1, the whole image");
}

// A table in block 0 that none of its partitions bears out does not hide the volume that the
// image itself holds.
TEST(PartitionTableMade, AStaleTableOverAVolumeLeavesTheVolume) {
    Bytes bytes = prodosVolume("FLAT", 1600);
    // Writes a MicroDrive signature and a count of one partition over block 0. The ProDOS volume
    // directory begins at block 2 and is untouched.
    bytes[0] = 0xCA;
    bytes[1] = 0xCC;
    bytes[0x0C] = 1;
    // The start is stored low byte first, so a 1 in its second byte means 256.
    bytes[0x20 + 1] = 1; // a partition from block 256
    bytes[0x40] = 100;   // of 100 blocks
    auto image = MemoryDevice::Make(bytes);
    // Reading the table still recognises it. Setting it aside in favour of the whole image is done
    // by the chooser, which finds no ProDOS volume at block 256.
    EXPECT_EQ(PartitionTable::Read(*image).scheme, FileSystem::MicroDrive);
    Device::VolumeChoice choice =
        VolumeChooser::Choose(image, "pellix", "flat.po", FileSystem::ProDOS);
    EXPECT_EQ(choice.device, image);
    EXPECT_EQ(choice.notice, "");
    // There is no Pascal volume in the partition or in the image as a whole, so here the refusal
    // does speak of the table.
    EXPECT_EQ(VolumeChooser::Choose(image, "pellix_pascal", "flat.po", FileSystem::Pascal).refusal,
              "pellix_pascal: flat.po holds a MicroDrive partition table with no Apple Pascal "
              "volume in its 1 partition (1: -): list them with pellix --list flat.po");
}

// ---- The windows ----

Bytes numbered(unsigned blocks) {
    // Byte j of block k is (7k + j) mod 256, since 512 is a multiple of 256. Blocks of these small
    // devices therefore all differ: block 14 starts with 98, block 15 with 105.
    Bytes b(size_t(blocks) * 512);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i / 512 * 7 + i);
    return b;
}

TEST(PartitionDeviceTest, BlocksOutsideTheWindowNeverReachTheParent) {
    auto parent = MemoryDevice::Make(numbered(40), false);
    // A copy taken now, so that later writes to the parent can be measured against it.
    const Bytes before = parent->bytes();
    // The window covers the parent's blocks 10 to 14.
    Device::PartitionDevice window(parent, 10, 5);
    EXPECT_EQ(window.blocks(), 5u);

    uint8_t block[512];
    // Block 4 is the last one inside and comes from the parent's block 14.
    window.read(4, block);
    EXPECT_TRUE(std::equal(block, block + 512, before.begin() + 14 * 512));

    unsigned reads = parent->reads();
    // Blocks 5 and 6 would be 15 and 16, which exist in the parent, so the window's own limit has
    // to stop them. 30 would be 40, just past the parent's end. 0xFFFFFFFF added to 10 wraps in 32
    // bits to 9, a real block in front of the window.
    for (unsigned outside : {5u, 6u, 30u, 0xFFFFFFFFu}) {
        try {
            // A try block is used because the error number is checked too, which EXPECT_THROW does
            // not do. The failure line is reached only if the read returns.
            window.read(outside, block);
            ADD_FAILURE() << "read " << outside;
        } catch (const Pellix::POSIXException& e) {
            EXPECT_EQ(e.error(), EIO);
        }
        uint8_t junk[512];
        std::fill(junk, junk + 512, 0xAA);
        EXPECT_THROW(window.write(outside, junk), Pellix::POSIXException) << outside;
        // Asking for a pointer to the data answers null here and does not throw.
        EXPECT_EQ(window.blockData(outside), nullptr);
    }
    // The unchanged read count shows that no refused call got as far as the parent, and the
    // unchanged bytes show the same for the writes of 0xAA.
    EXPECT_EQ(parent->reads(), reads);
    EXPECT_EQ(parent->bytes(), before);

    // A write inside lands in its block of the parent and nowhere else.
    uint8_t mark[512];
    std::fill(mark, mark + 512, 0x5C);
    window.write(0, mark);
    Bytes after = before;
    // Block 0 of the window is the parent's block 10, so exactly that block is expected to change.
    // Comparing the whole parent would expose a stray write anywhere else.
    std::fill(after.begin() + 10 * 512, after.begin() + 11 * 512, 0x5C);
    EXPECT_EQ(parent->bytes(), after);
}

TEST(PartitionDeviceTest, AWindowIsCutAtTheParentsEnd) {
    auto parent = MemoryDevice::Make(numbered(20));
    // From block 10 of 20 there are 10 left, whatever length is asked for.
    EXPECT_EQ(Device::PartitionDevice(parent, 10, 1000).blocks(), 10u);
    // 19 + 0xFFFFFFFF wraps in 32 bits to 18, so a limit taken from that sum would be wrong; one
    // block is left.
    EXPECT_EQ(Device::PartitionDevice(parent, 19, 0xFFFFFFFFu).blocks(), 1u);
    // A start at the parent's end leaves no block at all, which is an error and not an empty
    // window.
    EXPECT_THROW(Device::PartitionDevice(parent, 20, 1), Pellix::POSIXException);
    EXPECT_THROW(Device::PartitionDevice(nullptr, 0, 1), Pellix::Exception);
}

TEST(SectorSwapDeviceTest, TheOtherOrderIsTheBuildersOtherOrder) {
    const Bytes volume = prodosVolume("ORDER", 280);
    // The builder's own reordering supplies the DOS-order image, so the view is checked against
    // code other than its own.
    auto dosOrder = MemoryDevice::Make(Tools::ProDOSBuilder::DOSOrder(volume), false);
    Device::SectorSwapDevice swapped(dosOrder);
    EXPECT_EQ(blocksOf(swapped), volume);

    // Written through the view, a block lands where the DOS-order layout keeps it.
    Bytes expected = volume;
    // Includes both ends of the first 8-block track, a block in the middle and the last block of
    // the disk.
    for (unsigned block : {0u, 1u, 7u, 137u, 279u}) {
        uint8_t data[512];
        for (unsigned i = 0; i < 512; ++i)
            data[i] = static_cast<uint8_t>(block + i * 3);
        swapped.write(block, data);
        std::copy(data, data + 512, expected.begin() + block * 512);
    }
    // The writes were repeated on a copy in block order, which is then reordered as a whole, so a
    // sector landing in the wrong place shows up.
    EXPECT_EQ(dosOrder->bytes(), Tools::ProDOSBuilder::DOSOrder(expected));
    // Block 280 is one past the end. The null buffer means that the range check has to come before
    // any copying.
    EXPECT_THROW(swapped.read(280, nullptr), Pellix::POSIXException);
    // A parent of 1600 blocks is refused on construction, before any block is read through the
    // view.
    EXPECT_THROW(Device::SectorSwapDevice(MemoryDevice::Make(Bytes(1600 * 512))),
                 Pellix::POSIXException);
}

} // namespace
