// The real-world 2IMG, DiskCopy 4.2, Davex, nibble and WOZ images of the shared test data, opened
// every way a daemon can open them, and their volumes compared with the manifest.
#include "Device/BlockDevice.h"
#include "Device/DavexDiskImage.h"
#include "Device/DiskCopy42Image.h"
#include "Device/NibbleDisk.h"
#include "Device/NibbleImage.h"
#include "Device/UniversalDiskImage.h"
#include "Device/WozImage.h"
#include "Endian/Endian.h"
#include "Pellix/Exception.h"
#include "support/Sha256.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

using Device::BlockDevice;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testsupport::Json;

namespace {

// What the tests need to know of one container: its name in the manifest, its explicit type, the
// message expected when that type refuses a file, and whether opening with type 0 is expected to
// find it.
struct ContainerKind {
    const char* manifestName;
    unsigned type;
    const char* invalidMessage;
    bool probed;
};

// Davex is marked as not probed, so its images are opened by named type and by extension but not
// with type 0.
const ContainerKind kKinds[] = {
    {"2mg", Device::kImageType2IMG, "UniversalDiskImage::Validate: Invalid file format.", true},
    {"dc42", Device::kImageTypeDC42, "DiskCopy42Image::Validate: Invalid file format.", true},
    {"davex", Device::kImageTypeDavex, "DavexDiskImage::Validate: Invalid file format.", false},
};

// Returns its own copy of the 512 bytes, so a caller may keep one block while reading others.
std::vector<unsigned char> readBlock(BlockDevice& device, unsigned block) {
    std::vector<unsigned char> b(512);
    device.read(block, b.data());
    return b;
}

// Checks the concrete class behind the device. A type other than the first two is taken as Davex,
// so a kind added to kKinds needs its own branch here.
bool isKind(BlockDevice* device, unsigned type) {
    if (type == Device::kImageType2IMG)
        return dynamic_cast<Device::UniversalDiskImage*>(device) != nullptr;
    if (type == Device::kImageTypeDC42)
        return dynamic_cast<Device::DiskCopy42Image*>(device) != nullptr;
    return dynamic_cast<Device::DavexDiskImage*>(device) != nullptr;
}

// The characters follow the length byte directly. ProDOS keeps the storage type in the upper four
// bits, so the mask 0x0F is needed there: 0xF5 means a name of 5 characters. Pascal uses the whole
// byte and passes 0xFF.
std::string storedName(const unsigned char* lengthByte, unsigned mask) {
    return std::string(reinterpret_cast<const char*>(lengthByte + 1), lengthByte[0] & mask);
}

// What the manifest says of the volume, checked on the device's blocks alone: the volume header
// and every file entry at its address, and for Pascal the raw contents of every file.
void expectVolume(BlockDevice& device, const Json& entry) {
    EXPECT_EQ(device.blocks(), entry["blocks"].asInt());
    // For a file system other than these two, the block count above is the whole check.
    const std::string& fs = entry["fs"].asString();
    if (fs == "prodos") {
        // Block 2 holds the volume header. It starts at byte 4, after the two block links, with
        // the storage type 0xF in its upper four bits. The total block count is a little-endian
        // word at 0x29.
        auto header = readBlock(device, 2);
        EXPECT_EQ(header[4] >> 4, 0xF);
        EXPECT_EQ(storedName(&header[4], 0x0F), entry["volume_stored"].asString());
        EXPECT_EQ(LittleEndian::Read16(&header[0x29]), entry["total_blocks"].asInt());
        for (const Json& f : entry["files"].items()) {
            // The address is a byte offset into the device's blocks, not into the image file, so
            // container headers do not count. Address 1067 is block 2, offset 43.
            int64_t address = f["entry_address"].asInt();
            auto block = readBlock(device, static_cast<unsigned>(address / 512));
            const unsigned char* e = &block[address % 512];
            EXPECT_EQ(e[0] >> 4, f["storage"].asInt()) << f["path"].asString();
            EXPECT_EQ(storedName(e, 0x0F), f["stored_name"].asString());
            EXPECT_EQ(e[0x10], f["type"].asHex()) << f["path"].asString();
        }
    } else if (fs == "pascal") {
        // The Pascal directory also starts in block 2, but its name's length byte is at offset 6
        // and its file count is a word at 16.
        auto header = readBlock(device, 2);
        EXPECT_EQ(storedName(&header[6], 0xFF), entry["volume"].asString());
        EXPECT_EQ(LittleEndian::Read16(&header[16]), entry["file_count"].asInt());
        for (const Json& f : entry["files"].items()) {
            SCOPED_TRACE(f["path"].asString());
            int64_t address = f["entry_address"].asInt();
            auto block = readBlock(device, static_cast<unsigned>(address / 512));
            const unsigned char* e = &block[address % 512];
            // The last block is exclusive: it is the first one after the file, so a file from 6 to
            // 9 occupies blocks 6, 7 and 8.
            unsigned first = LittleEndian::Read16(e), last = LittleEndian::Read16(e + 2);
            EXPECT_EQ(first, f["first_block"].asInt());
            EXPECT_EQ(last, f["last_block"].asInt());
            EXPECT_EQ(storedName(e + 6, 0xFF), f["path"].asString());
            std::string raw;
            // The second bound stops at the end of the device. An entry pointing past it then
            // shows up as a wrong size or digest, not as an exception from read.
            for (unsigned b = first; b < last && b < device.blocks(); ++b) {
                auto data = readBlock(device, b);
                raw.append(reinterpret_cast<const char*>(data.data()), 512);
            }
            // The final block is used only up to last_byte, so the full blocks read are cut back:
            // three blocks with last_byte 100 give 1536 - 512 + 100 = 1124 bytes. This counts on
            // at least one block having been read.
            raw.resize(raw.size() - 512 + static_cast<size_t>(f["last_byte"].asInt()));
            EXPECT_EQ(raw.size(), f["raw_size"].asInt());
            EXPECT_EQ(testsupport::sha256Hex(raw), f["raw_sha256"].asString());
        }
    }
}

} // namespace

TEST(ContainerImages, SharedImagesOpenByTypeExtensionAndProbing) {
    PELLIX_REQUIRE_TESTDATA();
    int seen = 0;
    for (const ContainerKind& kind : kKinds) {
        for (const Json* entry : testsupport::manifestEntries("container", kind.manifestName)) {
            const std::string& image = (*entry)["image"].asString();
            SCOPED_TRACE(image);
            ++seen;
            const std::string path = testsupport::testDataPath(image);
            const bool expectOpen = (*entry)["expect_open"].asBool();
            // The ways to open an image, each with the type passed to Open. The extension way
            // passes whatever ImageType makes of the name, which may be 0 or another container's
            // type.
            std::vector<std::pair<const char*, unsigned>> ways = {
                {"named type", kind.type},
                {"extension", BlockDevice::ImageType(path.c_str(), 0)},
            };
            if (kind.probed)
                ways.push_back({"probing", 0});
            std::string firstDigest;
            for (const auto& [way, type] : ways) {
                SCOPED_TRACE(way);
                // Google Test allows one capture of stderr at a time, so every path through the
                // loop body that goes on to another open must first collect this one.
                CaptureStderr();
                if (!expectOpen) {
                    try {
                        BlockDevice::Open(path.c_str(), File::ReadOnly, type);
                        ADD_FAILURE() << "opened an image that must be refused";
                    } catch (const Pellix::Exception& e) {
                        // With the container's own type, its validator must be the one to refuse.
                        // By extension or probing, another validator may have the last word, so
                        // only the wording shared by all of them is looked for.
                        if (type == kind.type)
                            EXPECT_STREQ(e.what(), kind.invalidMessage);
                        else
                            EXPECT_NE(std::strstr(e.what(), "Invalid file format."), nullptr)
                                << e.what();
                    }
                    // The text is dropped here. The call is still needed to end the capture before
                    // the next round starts a new one.
                    GetCapturedStderr();
                    continue;
                }
                auto device = BlockDevice::Open(path.c_str(), File::ReadOnly, type);
                std::string warnings = GetCapturedStderr();
                // A bad DiskCopy checksum does not prevent opening: the image opens with a warning
                // on stderr, and one with a good checksum opens silently.
                if ((*entry).has("dc42_checksum_ok")) {
                    EXPECT_EQ(warnings.empty(), (*entry)["dc42_checksum_ok"].asBool()) << warnings;
                }
                ASSERT_NE(device, nullptr);
                // When the extension names some other type, the class is not checked, but the
                // volume and the digest still are.
                if (type == 0 || type == kind.type) {
                    EXPECT_TRUE(isKind(device.get(), kind.type)) << "opened as another container";
                }
                EXPECT_TRUE(device->readOnly());
                expectVolume(*device, *entry);
                // Every way of opening must give the same blocks.
                testsupport::Sha256 digest;
                for (unsigned b = 0; b < device->blocks(); ++b)
                    digest.update(readBlock(*device, b).data(), 512);
                const std::string blocks = digest.hexDigest();
                // The first way that opens sets the reference, and the later ones must match it.
                // The digest covers each block in order, so it also catches differences outside
                // the directory and files that expectVolume looks at.
                if (firstDigest.empty())
                    firstDigest = blocks;
                EXPECT_EQ(blocks, firstDigest);
            }
        }
    }
    EXPECT_GT(seen, 0) << "the manifest lists no 2IMG, DiskCopy or Davex image";
}

TEST(ContainerImages, LockedFlagOfSharedImages) {
    PELLIX_REQUIRE_TESTDATA();
    for (const Json* entry : testsupport::manifestEntries("container", "2mg")) {
        if (!(*entry)["expect_open"].asBool())
            continue;
        SCOPED_TRACE((*entry)["image"].asString());
        const std::string path = testsupport::testDataPath((*entry)["image"].asString());
        // Type 0 is used here, so the 2IMG container must be found by probing. The cast below
        // fails if the image was taken for anything else.
        auto device = BlockDevice::Open(path.c_str(), File::ReadOnly, 0);
        auto* image = dynamic_cast<Device::UniversalDiskImage*>(device.get());
        ASSERT_NE(image, nullptr);
        // The whole flag word is compared first, then the locked bit alone against the manifest's
        // separate field.
        EXPECT_EQ(image->flags(), (*entry)["twoimg_flags"].asHex());
        EXPECT_EQ((image->flags() & Device::UniversalDiskImage::kLocked) != 0,
                  (*entry)["locked"].asBool());
    }
}

// A header that no other file carries by chance decides over the type named; an image without
// one named as another ends in that container's message.
TEST(ContainerImages, AHeaderDecidesOverTheTypeNamed) {
    testsupport::TempDir dir;
    const struct {
        const char* name;
        unsigned madeAs;
    } images[] = {
        {"a.2mg", Device::kImageType2IMG},
        {"b.dc", Device::kImageTypeDC42},
        {"c.dvx", Device::kImageTypeDavex},
    };
    const struct {
        unsigned type;
        const char* message;
    } openers[] = {
        {Device::kImageType2IMG, "UniversalDiskImage::Validate: Invalid file format."},
        {Device::kImageTypeDC42, "DiskCopy42Image::Validate: Invalid file format."},
        {Device::kImageTypeDavex, "DavexDiskImage::Validate: Invalid file format."},
        {Device::kImageTypeDOSOrder, ""},
        {Device::kImageTypeProDOSOrder, ""},
    };
    for (const auto& image : images) {
        const std::string path = dir.file(image.name);
        ASSERT_NE(BlockDevice::Create(path.c_str(), "Vol", 280, image.madeAs), nullptr);
        const bool headed = image.madeAs != Device::kImageTypeDavex;
        for (const auto& opener : openers) {
            SCOPED_TRACE(testing::Message() << image.name << " opened as " << opener.type);
            std::shared_ptr<BlockDevice> device;
            try {
                device = BlockDevice::Open(path.c_str(), File::ReadOnly, opener.type);
            } catch (const Pellix::Exception& e) {
                EXPECT_FALSE(headed) << e.what();
                EXPECT_STREQ(e.what(), opener.message);
                continue;
            }
            ASSERT_NE(device, nullptr);
            // The Davex image read as a headerless one is what was asked for: its header is
            // then one more block.
            if (opener.type == image.madeAs || headed)
                EXPECT_EQ(device->blocks(), 280u);
            else
                EXPECT_EQ(dynamic_cast<Device::DavexDiskImage*>(device.get()), nullptr);
            if (headed) {
                EXPECT_EQ(image.madeAs == Device::kImageType2IMG,
                          dynamic_cast<Device::UniversalDiskImage*>(device.get()) != nullptr);
            }
        }
    }
}

// Every nibble and WOZ capture decodes, whether named by its type, by its extension or found
// by probing, to the manifest's sectors in all three orders; the WOZ 1 and WOZ 2 captures of
// one disk decode alike. A 13-sector disk (no 16-sector sector at all) is refused, saying so.
TEST(ContainerImages, NibbleAndWozCapturesDecodeAsTheManifestSays) {
    PELLIX_REQUIRE_TESTDATA();
    int seen = 0;
    std::set<std::string> wozDisks; // our digests of the WOZ captures
    for (const auto& [container, type] :
         {std::pair{"nib", Device::kImageTypeNibble}, std::pair{"woz", Device::kImageTypeWOZ}}) {
        for (const Json* entry : testsupport::manifestEntries("container", container)) {
            const Json& e = *entry;
            const std::string& image = e["image"].asString();
            SCOPED_TRACE(image);
            ++seen;
            const std::string path = testsupport::testDataPath(image);
            // Since the extension must lead to the same type, opening by named type below covers
            // opening by extension too, and two ways are enough.
            ASSERT_EQ(BlockDevice::ImageType(path.c_str(), 0), type);
            for (unsigned way : {type, 0u}) {
                SCOPED_TRACE(way == 0 ? "probing" : "named type");
                if (e["nib_sectors_found"].asInt() == 0) {
                    try {
                        BlockDevice::Open(path.c_str(), File::ReadOnly, way);
                        ADD_FAILURE() << "a disk without a 16-sector sector was opened";
                    } catch (const Pellix::Exception& x) {
                        // Just this part of the message is searched for, so the text before it may
                        // differ between the nibble and WOZ containers.
                        EXPECT_NE(std::strstr(x.what(), "a 13-sector disk (DOS 3.2, 5-and-3 "
                                                        "encoding); only 16-sector disks can be "
                                                        "read."),
                                  nullptr)
                            << x.what();
                    }
                    continue;
                }
                auto device = BlockDevice::Open(path.c_str(), File::ReadOnly, way);
                auto* disk = dynamic_cast<Device::NibbleDisk*>(device.get());
                ASSERT_NE(disk, nullptr);
                // Both containers share the NibbleDisk interface used from here on, and the second
                // cast tells which one was opened. For WOZ, the version must also match the
                // manifest.
                if (type == Device::kImageTypeWOZ)
                    EXPECT_EQ(dynamic_cast<Device::WozImage*>(disk)->version(),
                              e["woz_version"].asString() == "WOZ1" ? 1u : 2u);
                else
                    EXPECT_NE(dynamic_cast<Device::NibbleImage*>(disk), nullptr);
                EXPECT_TRUE(device->readOnly());
                EXPECT_EQ(device->blocks(), e["nib_decoded_blocks"].asInt());
                EXPECT_EQ(disk->sectorsFound(), e["nib_sectors_found"].asInt());
                EXPECT_EQ(disk->volumeNumber(), e["nib_volume"].asInt());
                size_t missing = 0, bad = 0;
                // Problems are sorted into two groups: a bad checksum counts as bad and any other
                // state as missing. The manifest gives the missing sectors as a number and the bad
                // ones as a list, hence size() below.
                for (const auto& p : disk->problems())
                    ++(p.state == Device::NibbleDisk::SectorState::BadChecksum ? bad : missing);
                EXPECT_EQ(missing, e["nib_missing_sectors"].asInt());
                EXPECT_EQ(bad, e["nib_bad_checksums"].size());

                // One digest for each order: physical sectors as numbered on the track, DOS
                // sectors, and ProDOS blocks. An error in one of the mappings then shows in its
                // own digest.
                testsupport::Sha256 physical, dos, prodos;
                unsigned char sector[256];
                // 35 tracks of 16 sectors are 560 reads for each order, or 143360 bytes in each of
                // the two sector digests.
                for (unsigned t = 0; t < 35; ++t)
                    for (unsigned s = 0; s < 16; ++s) {
                        disk->readPhysicalSector(Device::TrackSector(t, s), sector);
                        physical.update(sector, sizeof sector);
                        disk->readSector(Device::TrackSector(t, s), sector);
                        dos.update(sector, sizeof sector);
                    }
                for (unsigned b = 0; b < device->blocks(); ++b)
                    prodos.update(readBlock(*device, b).data(), 512);
                const std::string digest = physical.hexDigest();
                EXPECT_EQ(digest, e["nib_physical_order_sha256"].asString());
                EXPECT_EQ(dos.hexDigest(), e["nib_dos_order_sha256"].asString());
                EXPECT_EQ(prodos.hexDigest(), e["nib_prodos_order_sha256"].asString());
                // Each capture is inserted once for each way of opening. Equal digests collapse in
                // the set, so its size is the number of different decoded disks.
                if (type == Device::kImageTypeWOZ)
                    wozDisks.insert(digest);
            }
        }
    }
    EXPECT_GT(seen, 0) << "the manifest lists no nibble or WOZ image";
    // Holds as long as all WOZ captures in the manifest are of the same disk. A capture of a
    // second disk would need this check to group them. An empty set also passes, when no WOZ image
    // was opened.
    EXPECT_LE(wozDisks.size(), 1u) << "the WOZ captures of one disk decode differently";
}
