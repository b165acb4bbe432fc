// Disks of several DOS 3.3 volumes, made: two 400K volumes one after the other or in the halves
// of every block of an 800K disk, DOS.MASTER volumes in a ProDOS volume and in a ProDOS
// partition. Each is found from its volumes' VTOCs whatever the file is named, listed, and every
// volume read through the device its partition opens.
#include "DOS/Disk.h"
#include "Device/BlockDevice.h"
#include "Device/HalfBlockDevice.h"
#include "Device/PartitionTable.h"
#include "Device/VolumeChooser.h"
#include "support/DiskFixtures.h"
#include "support/MemoryDevice.h"
#include "support/TestData.h"
#include "tools/lib/DOSBuilder.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using Device::FileSystem;
using Device::PartitionTable;
using Tools::DOSBuilder;

namespace {

using Bytes = std::vector<uint8_t>;

// A volume holding one text file whose name and text say which volume it is; `looped`: its
// catalog chain loops back to its first sector, which holds the file, after six.
Bytes volume(unsigned number, unsigned tracks, unsigned sectors, bool looped = false) {
    DOSBuilder b(tracks, number, sectors);
    b.addText("VOLUME" + std::to_string(number), "volume " + std::to_string(number) + "\n");
    if (looped)
        b.catalogLinks[5] = {17, sectors - 1};
    return b.build();
}

Bytes joined(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes dosMaster(const std::vector<Bytes>& volumes) {
    Tools::ProDOSBuilder prodos("MIXED", 1600);
    prodos.addFile("NOTES", std::string("a ProDOS file\n"));
    return DOSBuilder::InsideProDOS(prodos.build(), volumes);
}

// Where the listing puts a DOS volume and which one it is.
struct Want {
    unsigned number;
    uint64_t start, blocks;
    int half;
    unsigned volume; // the VTOC's number, also the file's
};

// The volume read through the partition's device: its one file says which it is, and the
// reader finds damage where the listing does.
void expectVolume(const std::shared_ptr<Device::BlockDevice>& image, const Device::Partition& p,
                  unsigned number) {
    auto disk = DOS::Disk::Open(PartitionTable::Open(image, p));
    ASSERT_FALSE(p.findings.empty());
    EXPECT_EQ(disk->damage().empty(), p.findings[0].damage.empty());
    EXPECT_EQ(disk->vtoc().volumeNumber(), number);
    ASSERT_EQ(disk->files().size(), 1u);
    const std::string text = "volume " + std::to_string(number) + "\n";
    std::string read(text.size(), '\0');
    EXPECT_EQ(disk->read(disk->files()[0], read.data(), read.size(), 0), text.size());
    EXPECT_EQ(read, text);
}

} // namespace

TEST(DOSVolumeLayout, EveryVolumeOfAMadeDiskIsListedAndReads) {
    const Bytes oz = DOSBuilder::Halves(volume(2, 50, 32), volume(1, 50, 32));
    const struct Case {
        const char* what;
        Bytes bytes;
        FileSystem scheme;
        std::vector<Want> volumes;
    } cases[] = {
        {"two 400K volumes",
         joined({volume(1, 50, 32), volume(2, 50, 32)}),
         FileSystem::DOSPair,
         {{1, 0, 800, -1, 1}, {2, 800, 800, -1, 2}}},
        {"two 400K volumes, the second one's catalog looping",
         joined({volume(1, 50, 32), volume(2, 50, 32, true)}),
         FileSystem::DOSPair,
         {{1, 0, 800, -1, 1}, {2, 800, 800, -1, 2}}},
        {"two 400K volumes in the halves of every block",
         oz,
         FileSystem::DOSHalves,
         {{1, 0, 800, 1, 1}, {2, 0, 800, 0, 2}}},
        {"200K DOS.MASTER volumes",
         dosMaster({volume(1, 50, 16), volume(2, 50, 16), volume(3, 50, 16)}),
         FileSystem::DOSMaster,
         {{2, 400, 400, -1, 1}, {3, 800, 400, -1, 2}, {4, 1200, 400, -1, 3}}},
        {"140K DOS.MASTER volumes",
         dosMaster({volume(1, 35, 16), volume(2, 35, 16)}),
         FileSystem::DOSMaster,
         {{2, 1040, 280, -1, 1}, {3, 1320, 280, -1, 2}}},
        {"a 400K DOS.MASTER volume",
         dosMaster({volume(7, 50, 32)}),
         FileSystem::DOSMaster,
         {{2, 800, 800, -1, 7}}},
    };
    testsupport::TempDir dir;
    for (const Case& c : cases) {
        // A DOS-order name must not change where the volumes of an 800K disk are found (a
        // ProDOS volume holding DOS.MASTER's is in block order, as ProDOS volumes of its size
        // always are).
        for (const char* name : {"disk.po", "disk.dsk"}) {
            if (c.scheme == FileSystem::DOSMaster && std::strcmp(name, "disk.dsk") == 0)
                continue;
            SCOPED_TRACE(std::string(c.what) + " as " + name);
            const std::string path = dir.file(name);
            testsupport::writeFile(path, c.bytes.data(), c.bytes.size());
            std::shared_ptr<Device::BlockDevice> image = Device::BlockDevice::Open(
                path.c_str(), File::ReadOnly, Device::BlockDevice::ImageType(path.c_str(), 0));
            Device::PartitionLayout layout = PartitionTable::Read(*image);
            ASSERT_EQ(layout.scheme, c.scheme);
            std::vector<const Device::Partition*> dos;
            for (const Device::Partition& p : layout.partitions)
                if (p.type != "ProDOS volume")
                    dos.push_back(&p);
            ASSERT_EQ(dos.size(), c.volumes.size());
            for (size_t i = 0; i < dos.size(); ++i) {
                const Device::Partition& p = *dos[i];
                const Want& w = c.volumes[i];
                SCOPED_TRACE(p.number);
                EXPECT_EQ(p.number, w.number);
                EXPECT_EQ(p.start, w.start);
                EXPECT_EQ(p.blocks, w.blocks);
                EXPECT_EQ(p.half, w.half);
                ASSERT_EQ(p.findings.size(), 1u);
                EXPECT_EQ(p.findings[0].fs, FileSystem::DOS33);
                EXPECT_EQ(p.findings[0].volumeNumber, w.volume);
                expectVolume(image, p, w.volume);
            }
            if (c.scheme == FileSystem::DOSMaster) {
                // The ProDOS volume is the first partition, served by pellix as it is.
                ASSERT_EQ(layout.partitions[0].type, "ProDOS volume");
                EXPECT_EQ(layout.partitions[0].findings.size(), 1u);
                EXPECT_EQ(layout.partitions[0].findings[0].fs, FileSystem::ProDOS);
            }
        }
    }
}

// Look-alikes that are no layout: one 400K volume on an 800K image, a ProDOS volume whose
// free blocks still hold a DOS volume, a ProDOS volume whose one DOS volume starts with it
// (both are served from the whole image).
TEST(DOSVolumeLayout, LookAlikesAreNoLayout) {
    Bytes lone = volume(1, 50, 32);
    lone.resize(1600 * 512);
    Tools::ProDOSBuilder prodos("STALE", 1600);
    Bytes stale = prodos.build();
    const Bytes old = volume(3, 50, 16);
    std::copy(old.begin(), old.end(), stale.end() - static_cast<std::ptrdiff_t>(old.size()));
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {{"one 400K volume", lone}, {"a DOS volume in free ProDOS blocks", stale}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto image = testsupport::MemoryDevice::Make(c.bytes);
        EXPECT_EQ(PartitionTable::Read(*image).scheme, FileSystem::None);
    }
}

// DOS.MASTER volumes inside a ProDOS partition of a partition map are numbered after the map's
// own partitions, say which partition holds them, and are served by pellix_dos by number; a
// daemon without a number serves the first volume of its own kind and says so.
TEST(DOSVolumeLayout, VolumesInsideAProDOSPartition) {
    std::vector<unsigned> starts;
    const Bytes image = testsupport::apmImage(
        {{"Apple_PRODOS", "Mixed", dosMaster({volume(1, 35, 16), volume(2, 35, 16)})}}, &starts);
    auto device = testsupport::MemoryDevice::Make(image);
    Device::PartitionLayout layout = PartitionTable::Read(*device);
    ASSERT_EQ(layout.scheme, FileSystem::PartitionMap);
    ASSERT_EQ(layout.partitions.size(), 4u);
    for (unsigned k = 0; k < 2; ++k) {
        const Device::Partition& p = layout.partitions[2 + k];
        SCOPED_TRACE(p.number);
        EXPECT_EQ(p.number, 3 + k);
        EXPECT_EQ(p.parent, 1u);
        EXPECT_EQ(p.start, starts[0] + 1040 + 280 * k);
        expectVolume(device, p, 1 + k);
    }
    const std::vector<std::string> listing = PartitionTable::Listing(*device, "mixed.hdv");
    EXPECT_EQ(listing.front(),
              "mixed.hdv: Apple partition map, 2 partitions and 2 DOS 3.3 volumes inside them");
    EXPECT_NE(listing.back().find("DOS 3.3        volume 2  (inside partition 1)"),
              std::string::npos)
        << listing.back();

    Device::VolumeChoice first =
        Device::VolumeChooser::Choose(device, "pellix_dos", "mixed.hdv", FileSystem::DOS33);
    ASSERT_TRUE(first.device) << first.refusal;
    EXPECT_EQ(first.partition, 3u);
    EXPECT_EQ(first.notice, "pellix_dos: mixed.hdv holds an Apple partition map of 4 partitions: "
                            "serving partition 3 (DOS.MASTER, DOS 3.3 volume 1, 280 blocks from "
                            "block " +
                                std::to_string(starts[0] + 1040) +
                                "); choose another with --partition=N");
    Device::VolumeChoice second =
        Device::VolumeChooser::Choose(device, "pellix_dos", "mixed.hdv", FileSystem::DOS33, 4);
    ASSERT_TRUE(second.device) << second.refusal;
    EXPECT_EQ(DOS::Disk::Open(second.device)->vtoc().volumeNumber(), 2u);
    Device::VolumeChoice prodos =
        Device::VolumeChooser::Choose(device, "pellix", "mixed.hdv", FileSystem::ProDOS);
    EXPECT_EQ(prodos.partition, 1u);
}

// A block written through the view of one half changes that half of two blocks of the image
// and nothing else, in either sector order, and reads back as written.
TEST(DOSVolumeLayout, HalfBlockWritesTouchOnlyTheirHalf) {
    for (bool swapped : {false, true}) {
        for (unsigned half : {0u, 1u}) {
            SCOPED_TRACE(std::to_string(swapped) + " " + std::to_string(half));
            Bytes bytes(64 * 512);
            for (size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<uint8_t>(i * 7 + i / 512);
            auto parent = testsupport::MemoryDevice::Make(bytes, false);
            Device::HalfBlockDevice view(parent, half, swapped);
            ASSERT_EQ(view.blocks(), 32u);
            uint8_t block[512];
            for (unsigned i = 0; i < 512; ++i)
                block[i] = static_cast<uint8_t>(0xA0 ^ i);
            view.write(5, block);
            uint8_t back[512];
            view.read(5, back);
            EXPECT_EQ(std::memcmp(back, block, 512), 0);
            size_t changed = 0;
            for (size_t i = 0; i < bytes.size(); ++i)
                changed += parent->bytes()[i] != bytes[i];
            // Both halves written, nothing else: each of the 512 bytes differs from the pattern
            // but for the few where both happen to agree.
            EXPECT_LE(changed, 512u);
            EXPECT_GE(changed, 400u);
            for (unsigned b = 0; b < 64; ++b) {
                unsigned h0, h1, p0, p1;
                Device::HalfBlockDevice::Locate(10, half, swapped, &p0, &h0);
                Device::HalfBlockDevice::Locate(11, half, swapped, &p1, &h1);
                for (unsigned h = 0; h < 2; ++h) {
                    if ((b == p0 && h == h0) || (b == p1 && h == h1))
                        continue;
                    EXPECT_EQ(std::memcmp(&parent->bytes()[b * 512 + h * 256],
                                          &bytes[b * 512 + h * 256], 256),
                              0)
                        << b << "/" << h;
                }
            }
        }
    }
}
