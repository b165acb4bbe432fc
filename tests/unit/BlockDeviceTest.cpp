/*
 * Checks how disk images are recognised by name, opened, created, read and written through
 * BlockDevice. Tests that need an image build its bytes in memory, write them into a temporary
 * directory and open the file by explicit type or with type 0, which leaves the choice to the
 * library. Sector order is checked with labelled images, where each byte tells which sector it
 * came from. Tests that inspect the file after creating or changing it destroy the device first,
 * then read the file back. The last test opens the shared real images and takes its expected block
 * counts from a manifest.
 */
#include "Device/BlockDevice.h"
#include "Device/DOAdaptor.h"
#include "Device/DOSOrderDiskImage.h"
#include "Device/ProDOSOrderDiskImage.h"
#include "File/MappedFile.h"
#include "Pellix/Exception.h"
#include "support/TestData.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using Device::BlockDevice;
using testsupport::TempDir;
using testsupport::thrownMessage;

namespace {

// A DOS-order image whose every sector is filled with its own track and sector number.
std::string labelledDOSImage(unsigned tracks) {
    // A track is 16 sectors of 256 bytes, so 4096 bytes. 35 tracks give 143360 bytes, which is 280
    // blocks of 512.
    std::string bytes(tracks * 4096, '\0');
    // memset keeps the low byte of the label, so labels repeat every 16 tracks: track 34, sector 1
    // gives 545, stored as 33. Within one track the 16 labels are distinct, which is what the
    // sector order checks rely on.
    for (unsigned t = 0; t < tracks; ++t)
        for (unsigned s = 0; s < 16; ++s)
            std::memset(&bytes[t * 4096 + s * 256], static_cast<int>(t * 16 + s), 256);
    return bytes;
}

} // namespace

TEST(ImageType, NamesAndOptionValues) {
    // The fallback differs from every image type constant checked below, so a row that expects it
    // proves that no type was recognised.
    const unsigned kDefault = 0x12345678;
    // The rows fix these rules: case is ignored, a bare name without a dot can itself be the type
    // ("dc42"), a dot in a directory part does not count ("dir.po/image"), and an empty or null
    // name gives the fallback.
    const struct {
        const char* name;
        unsigned type;
    } cases[] = {
        {"disk.PO", Device::kImageTypeProDOSOrder},
        {"Disk.Po", Device::kImageTypeProDOSOrder},
        {"disk.dmg", Device::kImageTypeProDOSOrder},
        {"game.dsk", Device::kImageTypeDOSOrder},
        {"game.do", Device::kImageTypeDOSOrder},
        {"x.2MG", Device::kImageType2IMG},
        {"x.2img", Device::kImageType2IMG},
        {"a.shk", Device::kImageTypeSDK},
        {"a.SDK", Device::kImageTypeSDK},
        {"/some/dir/image.dc", Device::kImageTypeDC42},
        {"davex", Device::kImageTypeDavex},
        {"dvx", Device::kImageTypeDavex},
        {"DC", Device::kImageTypeDC42},
        {"dc42", Device::kImageTypeDC42},
        {"xyz", kDefault},
        {"dir.po/image", kDefault},
        {"image.", kDefault},
        {"dir/", kDefault},
        {"", kDefault},
        {nullptr, kDefault},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BlockDevice::ImageType(c.name, kDefault), c.type) << (c.name ? c.name : "(null)");
    // The table uses the symbolic names for its expected values, so it would still pass if a
    // constant changed. These lines pin the numbers themselves.
    EXPECT_EQ(Device::kImageType2IMG, 0x32494D47u);
    EXPECT_EQ(Device::kImageTypeDC42, 0x44433432u);
    EXPECT_EQ(Device::kImageTypeDavex, 0x4456585Fu);
    EXPECT_EQ(Device::kImageTypeSDK, 0x53444B5Fu);
    EXPECT_EQ(Device::kImageTypeProDOSOrder, 0x504F5F5Fu);
    EXPECT_EQ(Device::kImageTypeDOSOrder, 0x444F5F5Fu);
}

TEST(ImageType, FilenameOfPaths) {
    // The directory part goes first, then the last extension alone, so "x.tar.gz" keeps ".tar". A
    // leading dot does not start an extension: ".hidden" stays whole. A path ending in a slash
    // gives an empty name.
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"/a/b/Games.po", "Games"},
        {"/a/b/.hidden", ".hidden"},
        {"a.b/c", "c"},
        {"dir/", ""},
        {"", ""},
        {"x.tar.gz", "x.tar"},
        {"plain", "plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Device::filename(c.path), c.name) << c.path;
}

TEST(BlockDeviceOpen, Failures) {
    TempDir dir;
    std::string missing = dir.file("missing.po");
    // Caught by hand instead of through thrownMessage, because the errno value carried by the
    // exception is checked as well as its text.
    try {
        BlockDevice::Open(missing.c_str(), File::ReadOnly, 0);
        FAIL() << "opened a missing path";
    } catch (const Pellix::POSIXException& e) {
        EXPECT_STREQ(e.what(), "BlockDevice::Open: stat error");
        EXPECT_EQ(e.error(), ENOENT);
    }

    // 1000 bytes is one block of 512 plus 488 left over, so the file is no whole number of blocks.
    // Its name has no known extension, and with type 0 the attempt ends in the ProDOS-order
    // validator, whose message is expected.
    std::string odd = dir.file("odd");
    testsupport::writeFile(odd, std::string(1000, 'x'));
    EXPECT_EQ(thrownMessage([&] { BlockDevice::Open(odd.c_str(), File::ReadOnly, 0); }),
              "ProDOSOrderDiskImage::Validate: Invalid file format.");
    // With an explicit type, the same file is refused by that type's own validator, so the prefix
    // of the message changes.
    EXPECT_EQ(thrownMessage([&] {
                  BlockDevice::Open(odd.c_str(), File::ReadOnly, Device::kImageTypeDOSOrder);
              }),
              "DOSOrderDiskImage::Validate: Invalid file format.");
    // An unknown non-zero type opens nothing.
    EXPECT_EQ(BlockDevice::Open(odd.c_str(), File::ReadOnly, 0x41424344), nullptr);
}

// Anything but a regular file or a block device is refused at once, saying what it is, and
// a FIFO without a writer does not hold the open up: each open runs in a child that an alarm
// ends should it block.
TEST(BlockDeviceOpen, OddFilesAreRefusedWithoutBlocking) {
    TempDir dir;
    const std::string fifo = dir.file("pipe.po"), socketPath = dir.file("socket.po");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array. The strict comparison leaves room for the terminating null
    // that strcpy adds, so a long temporary path fails here instead of overrunning the array.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    // Binding is what creates the socket's entry in the file system. Nothing listens on it, since
    // the open needs to see no more than the file's kind.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // One odd file and the refusal expected for it. The error and message are later joined into
    // the same text that the child sends back.
    struct Case {
        const char* what;
        std::string path;
        unsigned type;
        File::FileFlags flags;
        const char* message;
        int error;
    };
    // A directory is reported with EISDIR and the other kinds with ENODEV. The rows that name a
    // type show that an explicit type does not get round the check on the file's kind.
    const Case cases[] = {
        {"directory", dir.path(), 0, File::ReadOnly, "BlockDevice::Open: the image is a directory",
         EISDIR},
        {"directory, for writing", dir.path(), Device::kImageTypeProDOSOrder, File::ReadWrite,
         "BlockDevice::Open: the image is a directory", EISDIR},
        {"FIFO without a writer", fifo, 0, File::ReadOnly,
         "BlockDevice::Open: the image is a FIFO (named pipe), not a disk image file or a block "
         "device",
         ENODEV},
        {"FIFO named as a 2IMG", fifo, Device::kImageType2IMG, File::ReadOnly,
         "BlockDevice::Open: the image is a FIFO (named pipe), not a disk image file or a block "
         "device",
         ENODEV},
        {"socket", socketPath, 0, File::ReadOnly,
         "BlockDevice::Open: the image is a socket, not a disk image file or a block device",
         ENODEV},
        {"character device", "/dev/zero", 0, File::ReadOnly,
         "BlockDevice::Open: the image is a character device, not a disk image file or a block "
         "device",
         ENODEV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The child cannot report through the parent's test state, so it sends its outcome as text
        // over this pipe.
        int pipes[2];
        ASSERT_EQ(::pipe(pipes), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipes[0]);
            ::alarm(30);
            std::string answer;
            try {
                BlockDevice::Open(c.path.c_str(), c.flags, c.type);
                answer = "opened";
            } catch (const Pellix::Exception& e) {
                // The format, error number then a space then message, must stay the same as the
                // string built for the final comparison in the parent.
                answer = std::to_string(e.error()) + " " + e.what();
            }
            // _exit leaves without running destructors, exit handlers or stdio flushing inherited
            // from the parent, so the child does not continue into the rest of the test run. A
            // short write gives exit status 1.
            ssize_t n = ::write(pipes[1], answer.data(), answer.size());
            ::_exit(n == ssize_t(answer.size()) ? 0 : 1);
        }
        ::close(pipes[1]);
        std::string answer;
        char buffer[512];
        // read returns 0 once no write end is open, which is why the parent closes its own copy
        // before this loop. If the alarm kills the child, its copy closes too and the loop ends
        // with an empty answer.
        for (ssize_t n; (n = ::read(pipes[0], buffer, sizeof buffer)) > 0;)
            answer.append(buffer, static_cast<size_t>(n));
        ::close(pipes[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child ended by the alarm's signal did not exit normally, so WIFEXITED is false for it.
        // That is how a blocked open turns into a failed test instead of a hung one.
        ASSERT_TRUE(WIFEXITED(status)) << "the open blocked or crashed";
        EXPECT_EQ(answer, std::to_string(c.error) + " " + c.message);
    }
    ::close(s);
}

TEST(BlockDeviceOpen, UnrecognisedContentsOpenAsProDOSOrder) {
    TempDir dir;
    std::string path = dir.file("noext");
    // The bytes are laid out in DOS order, but nothing in the name or contents says so, and the
    // device is still expected to be ProDOS order. 143360 bytes divided by 512 gives the 280
    // blocks.
    testsupport::writeFile(path, labelledDOSImage(35));
    auto device = BlockDevice::Open(path.c_str(), File::ReadOnly, 0);
    ASSERT_NE(device, nullptr);
    EXPECT_NE(dynamic_cast<Device::ProDOSOrderDiskImage*>(device.get()), nullptr);
    EXPECT_EQ(device->blocks(), 280u);
    EXPECT_TRUE(device->readOnly());
    EXPECT_FALSE(device->mapped());
}

TEST(BlockDeviceCreate, SizesAndTypes) {
    TempDir dir;
    // Each size is the block count times 512, with no header added: 280 blocks give 143360 bytes
    // and 16 blocks give 8192, two whole DOS-order tracks.
    const struct {
        const char* name;
        unsigned type;
        unsigned blocks;
        size_t bytes;
    } cases[] = {
        {"a.po", 0, 280, 143360},
        {"b.dsk", 0, 280, 143360},
        {"c.img", 0, 1600, 819200},
        {"d", Device::kImageTypeDOSOrder, 16, 8192},
    };
    for (const auto& c : cases) {
        std::string path = dir.file(c.name);
        auto device = BlockDevice::Create(path.c_str(), nullptr, c.blocks, c.type);
        ASSERT_NE(device, nullptr) << c.name;
        EXPECT_EQ(device->blocks(), c.blocks) << c.name;
        EXPECT_FALSE(device->readOnly());
        // The device is destroyed before the file is read back, so the comparison sees the file as
        // it is left after closing.
        device.reset();
        std::string contents = testsupport::readFile(path);
        EXPECT_EQ(contents.size(), c.bytes) << c.name;
        EXPECT_EQ(contents, std::string(c.bytes, '\0')) << c.name;
    }
    // ShrinkIt archives and unknown types cannot be created.
    EXPECT_EQ(BlockDevice::Create(dir.file("e.shk").c_str(), nullptr, 280, 0), nullptr);
    // Creation reports an unsupported type by returning null, not by throwing, as Open does for an
    // unknown non-zero type.
    EXPECT_EQ(BlockDevice::Create(dir.file("f").c_str(), nullptr, 280, 0x41424344), nullptr);
}

TEST(DOSOrder, SectorMap) {
    TempDir dir;
    std::string path = dir.file("labels.do");
    testsupport::writeFile(path, labelledDOSImage(35));
    auto device = BlockDevice::Open(path.c_str(), File::ReadOnly, Device::kImageTypeDOSOrder);
    ASSERT_NE(device, nullptr);
    ASSERT_NE(dynamic_cast<Device::DOSOrderDiskImage*>(device.get()), nullptr);
    ASSERT_EQ(device->blocks(), 280u);

    // Eight blocks make a track, so the track is block / 8, and block % 8 selects the pair of
    // sectors. Block 279 is track 34, position 7, which holds sectors 1 and 15. The first sector
    // fills bytes 0 to 255 of the block and the second bytes 256 to 511.
    const struct {
        unsigned block, track, first, second;
    } cases[] = {
        {0, 0, 0, 14}, {1, 0, 13, 12}, {2, 0, 11, 10},
        {7, 0, 1, 15}, {8, 1, 0, 14},  {279, 34, 1, 15},
    };
    unsigned char buffer[512];
    for (const auto& c : cases) {
        device->read(c.block, buffer);
        // Labels are one byte: track * 16 + sector, modulo 256.
        unsigned char first = static_cast<unsigned char>(c.track * 16 + c.first);
        unsigned char second = static_cast<unsigned char>(c.track * 16 + c.second);
        // Looking at both ends of each half shows that the block splits exactly at byte 256 and
        // that each half comes from one sector.
        EXPECT_EQ(buffer[0], first) << "block " << c.block;
        EXPECT_EQ(buffer[255], first) << "block " << c.block;
        EXPECT_EQ(buffer[256], second) << "block " << c.block;
        EXPECT_EQ(buffer[511], second) << "block " << c.block;
    }
    // Blocks are numbered from 0, so 280 is the first one past the end.
    EXPECT_EQ(thrownMessage([&] { device->read(280, buffer); }), "DiskImage::read: Invalid block.");
}

TEST(DOSOrder, WriteChangesOnlyItsTwoSectors) {
    TempDir dir;
    std::string path = dir.file("rw.do");
    std::string original = labelledDOSImage(35);
    testsupport::writeFile(path, original);
    {
        auto device = BlockDevice::Open(path.c_str(), File::ReadWrite, Device::kImageTypeDOSOrder);
        ASSERT_NE(device, nullptr);
        unsigned char data[512];
        // The pattern is cut to one byte, so it repeats after 256 steps: index 256 gives 1793,
        // stored as 1, the same as index 0.
        for (unsigned i = 0; i < 512; ++i)
            data[i] = static_cast<unsigned char>(i * 7 + 1);
        device->write(2, data);
        unsigned char back[512];
        // Reading back uses the same sector map as writing and would agree even if that map were
        // wrong. The check on the raw file below settles where the bytes went.
        device->read(2, back);
        EXPECT_EQ(std::memcmp(data, back, 512), 0);
        device->sync();
    }
    std::string after = testsupport::readFile(path);
    ASSERT_EQ(after.size(), original.size());
    for (size_t i = 0; i < after.size(); ++i) {
        size_t sector = i / 256;
        bool inBlock2 = sector == 11 || sector == 10; // track 0, sectors 11 and 10
        // Stops at the first stray byte, so a misplaced sector gives one failure instead of
        // hundreds.
        if (!inBlock2 && after[i] != original[i]) {
            ADD_FAILURE() << "byte " << i << " (sector " << sector << ") changed";
            break;
        }
    }
    // Both sectors now start with 1 in place of their labels 11 and 10. The second value is byte
    // 256 of the pattern, 1793 modulo 256.
    EXPECT_EQ(static_cast<unsigned char>(after[11 * 256]), 1u);
    EXPECT_EQ(static_cast<unsigned char>(after[10 * 256]), static_cast<unsigned char>(256 * 7 + 1));
}

TEST(DOSOrder, PartialLastTrackIsNotAddressable) {
    TempDir dir;
    std::string path = dir.file("partial.do");
    // 35 whole tracks plus one block of a 36th: the blocks of track 35 would need sectors
    // beyond the end of the file.
    testsupport::writeFile(path, labelledDOSImage(35) + std::string(512, 'z'));
    auto device = BlockDevice::Open(path.c_str(), File::ReadOnly, Device::kImageTypeDOSOrder);
    ASSERT_NE(device, nullptr);
    // The file holds 143872 bytes, or 35.125 tracks. The fraction is dropped, leaving 35 * 8 = 280
    // blocks, although the file has room for 281.
    EXPECT_EQ(device->blocks(), 280u);
    unsigned char buffer[512];
    EXPECT_EQ(thrownMessage([&] { device->read(280, buffer); }), "DiskImage::read: Invalid block.");
}

TEST(ProDOSOrder, BoundsAndReadOnlyWrites) {
    TempDir dir;
    std::string path = dir.file("v.po");
    // 1601 blocks of 512 bytes, each starting with the low byte of its own number. Block 1600, the
    // last, starts with 1600 - 1536 = 64.
    std::string bytes(819712, '\0');
    for (size_t b = 0; b < 1601; ++b)
        bytes[b * 512] = static_cast<char>(b & 0xFF);
    testsupport::writeFile(path, bytes);

    auto device = BlockDevice::Open(path.c_str(), File::ReadOnly, 0);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->blocks(), 1601u);
    unsigned char buffer[512];
    device->read(1600, buffer);
    EXPECT_EQ(buffer[0], 1600 & 0xFF);
    EXPECT_EQ(thrownMessage([&] { device->read(1601, buffer); }),
              "DiskImage::read: Invalid block.");
    // The block number is checked before the read-only state: this device refuses writes, yet the
    // message is about the block.
    EXPECT_EQ(thrownMessage([&] { device->write(1601, buffer); }),
              "DiskImage::write: Invalid block.");

    // The mapping is read-only: a write must be refused, not fault.
    std::memset(buffer, 0xAB, sizeof buffer);
    EXPECT_EQ(thrownMessage([&] { device->write(3, buffer); }),
              "DiskImage::write: Read-only image.");
    // zeroBlock is refused with the message of write, so callers see one text for both operations.
    EXPECT_EQ(thrownMessage([&] { device->zeroBlock(3); }), "DiskImage::write: Read-only image.");
    device.reset();
    EXPECT_EQ(testsupport::readFile(path), bytes);
}

TEST(ProDOSOrder, ValidateMessages) {
    EXPECT_EQ(thrownMessage([] { Device::ProDOSOrderDiskImage::Validate(nullptr); }),
              "ProDOSOrderDiskImage::Validate: File not set.");
    EXPECT_EQ(thrownMessage([] { Device::DOSOrderDiskImage::Validate(nullptr); }),
              "DOSOrderDiskImage::Validate: File not set.");
    // A default-constructed MappedFile has no file behind it. The overloads taking std::nothrow
    // answer false for this, and for a null pointer, where the plain ones throw.
    MappedFile unmapped;
    EXPECT_FALSE(Device::ProDOSOrderDiskImage::Validate(&unmapped, std::nothrow));
    EXPECT_FALSE(Device::DOSOrderDiskImage::Validate(nullptr, std::nothrow));
}

// Every real image the manifest says opens, in a container this build has, opens with the
// manifest's block count.
TEST(RealImages, OpenWithManifestBlockCounts) {
    PELLIX_REQUIRE_TESTDATA();
    // Counts the images that really opened, so that the test cannot pass by skipping every entry.
    int opened = 0;
    for (const auto& entry : testsupport::manifest().items()) {
        const std::string& container = entry["container"].asString();
        if (!entry["expect_open"].asBool())
            continue;
        // A 13-sector nibble image holds no sector a 16-sector reader finds: it is refused.
        const bool nibbles = container == "nib" || container == "woz";
        if (nibbles && entry["nib_sectors_found"].asInt() == 0)
            continue;
        std::string image = entry["image"].asString();
        std::string path = testsupport::testDataPath(image);
        unsigned type = BlockDevice::ImageType(path.c_str(), 0);
        std::shared_ptr<BlockDevice> device;
        try {
            device = BlockDevice::Open(path.c_str(), File::ReadOnly, type);
        } catch (const Pellix::Exception& e) {
            // A refusal is a failure for the po, do, nib and woz containers. For other containers
            // it is skipped, so a newly supported container should be added here to have its
            // failures reported.
            if (container == "po" || container == "do" || nibbles)
                ADD_FAILURE() << image << ": " << e.what();
            continue; // a container that a later build registers
        }
        if (!device)
            continue;
        // The blocks of a nibble image are those of its decoded disk.
        const char* count = nibbles ? "nib_decoded_blocks" : "blocks";
        EXPECT_EQ(device->blocks(), static_cast<unsigned>(entry[count].asInt())) << image;
        ++opened;
    }
    EXPECT_GT(opened, 0);
}
