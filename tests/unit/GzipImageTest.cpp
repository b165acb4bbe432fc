// gzip files holding each kind of image: opened by their name, by probing and by their magic
// under the name of what they hold, and refused, saying why, when damaged or too large.
#include "Device/GzipImage.h"
#include "Device/BlockDevice.h"
#include "Endian/Endian.h"
#include "File/MappedFile.h"
#include "NuFXTestArchive.h"
#include "Pellix/Exception.h"
#include "support/Compression.h"
#include "support/Containers.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

using Device::BlockDevice;
using testsupport::gzipOf;
using testsupport::TempDir;

namespace {

// Opens the image and gives the text of the exception, or "(opened)" if there was none, so an
// unexpected success fails the comparison with a readable value. `error` is written only on a
// throw.
std::string Refusal(const std::string& path, unsigned type = 0, int* error = nullptr) {
    try {
        testsupport::openQuietly(path, type);
    } catch (const Pellix::Exception& e) {
        if (error)
            *error = e.error();
        return e.what();
    }
    return "(opened)";
}

// Every block labelled with its number and the kind of image, so that an image opened in the
// wrong order or the wrong container shows.
void Label(BlockDevice& device, const std::string& kind) {
    std::string block(512, '\0');
    for (unsigned b = 0; b < device.blocks(); ++b) {
        // For block 12 of a "po" image the text is "po block 12 ", 12 characters long. It repeats
        // through the 512 bytes, and the last copy is cut to "po block".
        std::string text = kind + " block " + std::to_string(b) + " ";
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = text[i % text.size()];
        device.write(b, block.data());
    }
}

} // namespace

TEST(GzipImage, EveryContainerOpensInsideByNameProbeAndMagic) {
    TempDir dir;
    struct Kind {
        const char* extension;
        unsigned type;
        bool probed; // whether probing the expanded bytes finds the container
    };
    // The kinds marked false are tried only with a name or a type that tells what is inside; the
    // two nameless ways further down are left out for them.
    const Kind kinds[] = {
        {"po", Device::kImageTypeProDOSOrder, true}, {"do", Device::kImageTypeDOSOrder, false},
        {"2mg", Device::kImageType2IMG, true},       {"dc42", Device::kImageTypeDC42, true},
        {"dvx", Device::kImageTypeDavex, false},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.extension);
        const std::string flat = dir.file(std::string("flat.") + k.extension);
        {
            // 280 blocks of 512 bytes make 143360 bytes. The inner scope destroys the device
            // before the file is opened again and read.
            auto created = BlockDevice::Create(flat.c_str(), "GZ", 280, k.type);
            ASSERT_TRUE(created);
            Label(*created, k.extension);
            created->sync();
        }
        // The uncompressed image is the reference: whatever way the gzip file is opened, it must
        // give the same block count and the same bytes as this.
        auto plain = testsupport::openQuietly(flat, k.type);
        ASSERT_TRUE(plain);
        const std::string expected = testsupport::deviceBytes(*plain);
        // The container file is compressed as it lies on disk, not the bytes the device presents,
        // so opening has to undo both layers.
        const std::string gz = gzipOf(testsupport::readFile(flat));

        struct Way {
            std::string name;
            unsigned type;
        };
        // Type 0 leaves the choice to the opener. A container type given for "disk.gz" applies to
        // what is inside, while the gzip type in the last entry describes the outside and leaves
        // the inner name to decide.
        std::vector<Way> ways = {
            {std::string("disk.") + k.extension + ".gz", 0}, // the inner name decides
            {std::string("disk.") + k.extension + ".GZ", 0}, // in any letter case
            {std::string("disk.") + k.extension, 0},         // the magic decides
            {"disk.gz", k.type},                             // the option names the inside
            {std::string("disk.") + k.extension + ".gz", Device::kImageTypeGzip},
        };
        // "disk.gz" without its ending is just "disk", and "noext" says nothing at all, so only
        // the expanded bytes can tell the container.
        if (k.probed) {
            ways.push_back({"disk.gz", 0}); // the contents are probed
            ways.push_back({"noext", 0});   // the outside too
        }
        for (const Way& w : ways) {
            SCOPED_TRACE(w.name + " type " + std::to_string(w.type));
            const std::string path = dir.file(w.name);
            testsupport::writeFile(path, gz);
            auto device = testsupport::openQuietly(path, w.type);
            ASSERT_TRUE(device);
            EXPECT_EQ(device->blocks(), plain->blocks());
            EXPECT_TRUE(testsupport::deviceBytes(*device) == expected);
            EXPECT_TRUE(device->readOnly());
            // The expanded image is read-only, and a write must be refused with an exception, not
            // silently dropped.
            EXPECT_THROW(device->write(0, expected.data()), Pellix::Exception);
            ::unlink(path.c_str());
        }
    }

    // A ShrinkIt archive inside: the archive is expanded, then its disk.
    std::string image = nufxtest::Text(64 * 512, 9);
    std::string archive = nufxtest::BuildArchive({nufxtest::DiskRecord("D", 0, image, image)});
    // The first name still ends in "sdk" once ".gz" is removed; the second leaves only the
    // contents to show that an archive is inside.
    for (const char* name : {"disk.sdk.gz", "disk.gz"}) {
        SCOPED_TRACE(name);
        testsupport::writeFile(dir.file(name), gzipOf(archive));
        auto device = testsupport::openQuietly(dir.file(name), 0);
        ASSERT_TRUE(device);
        EXPECT_TRUE(testsupport::deviceBytes(*device) == image);
    }
}

TEST(GzipImage, SaysWhereTheImageWent) {
    TempDir dir;
    testsupport::writeFile(dir.file("d.po.gz"), gzipOf(std::string(280 * 512, 'x')));
    // `BlockDevice::Open` is called directly because its report on stderr is what is being tested.
    // `GetCapturedStderr` also ends the capture, so the two calls must stay paired.
    testing::internal::CaptureStderr();
    auto device = BlockDevice::Open(dir.file("d.po.gz").c_str(), File::ReadOnly, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Expanded gzip image (143360 bytes) into memory\n");
    // The bare name is not the path of the file written above, so the answer rests on the ending.
    EXPECT_EQ(BlockDevice::ImageType("d.po.gz", 0), Device::kImageTypeGzip);
    EXPECT_EQ(Device::GzipImage::InnerName("a/d.po.gz"), "a/d.po");
    EXPECT_EQ(Device::GzipImage::InnerName("d.gz"), "d");
    // Removing the ending here would leave an empty name, so the name is kept whole.
    EXPECT_EQ(Device::GzipImage::InnerName(".gz"), ".gz");
}

TEST(GzipImage, MembersInTurnAndTrailingBytes) {
    TempDir dir;
    // Each half is 140 blocks, so the two together fill a 280-block disk; stopping after the first
    // member would give only half of it.
    const std::string a(140 * 512, 'a'), b(140 * 512, 'b');
    struct Case {
        const char* what;
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"two members", gzipOf(a) + gzipOf(b), a + b},
        {"zeros after the member", gzipOf(a + b) + std::string(100, '\0'), a + b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::writeFile(dir.file("d.po.gz"), c.bytes);
        auto device = testsupport::openQuietly(dir.file("d.po.gz"), 0);
        ASSERT_TRUE(device);
        EXPECT_TRUE(testsupport::deviceBytes(*device) == c.expected);
    }
}

TEST(GzipImage, RefusalsSayWhy) {
    TempDir dir;
    const std::string image(280 * 512, 'z');
    const std::string good = gzipOf(image);
    auto changed = [&](size_t fromEnd, uint32_t value) {
        std::string s = good;
        nufxtest::Set32(s, s.size() - fromEnd, value);
        return s;
    };
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
        int error;
    };
    const Case cases[] = {
        {"CRC-32 broken", changed(8, 0x12345678),
         "GzipImage::Expand: damaged data (incorrect data check)", EIO},
        {"length broken", changed(4, static_cast<uint32_t>(image.size() + 512)),
         "GzipImage::Expand: damaged data (incorrect length check)", EIO},
        {"cut short", good.substr(0, good.size() / 2),
         "GzipImage::Expand: the file ends before its data does", EIO},
        {"length claims past the limit", changed(4, 0xFFFFFFFF),
         "GzipImage::Expand: the gzip file claims 4294967295 bytes, more than the limit of "
         "1073741824 bytes (2097152 blocks)",
         EFBIG},
        {"deflate data damaged",
         [&] {
             std::string s = good;
             s[12] = static_cast<char>(0xFF);
             s[13] = static_cast<char>(0xFF);
             return s;
         }(),
         "GzipImage::Expand: damaged data (invalid code lengths set)", EIO},
        {"a gzip file inside", gzipOf(good),
         "GzipImage::Open: a gzip file inside a gzip file is not opened", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::writeFile(dir.file("d.po.gz"), c.bytes);
        int error = -1;
        EXPECT_EQ(Refusal(dir.file("d.po.gz"), 0, &error), c.message);
        EXPECT_EQ(error, c.error);
    }
}

// An expansion past the limit stops there, whatever the length field says.
TEST(GzipImage, ExpansionStopsAtTheLimit) {
    TempDir dir;
    const std::string image(4 << 20, '\0');
    std::string lying = gzipOf(image, 1);
    // The length field now claims 512 bytes for 4194304 bytes of data. The check of the claim lets
    // that through, so only the check made while expanding can stop it.
    nufxtest::Set32(lying, lying.size() - 4, 512);
    for (const std::string& bytes : {gzipOf(image, 1), lying}) {
        testsupport::writeFile(dir.file("big.gz"), bytes);
        MappedFile file(dir.file("big.gz").c_str(), File::ReadOnly);
        try {
            // `Expand` takes the limit as an argument, so 1 MiB is enough here and the test need
            // not produce more than the 64 MiB allowed on a normal open.
            Device::GzipImage::Expand(&file, 1 << 20);
            ADD_FAILURE() << "expanded";
        } catch (const Pellix::POSIXException& e) {
            // The file with the honest length is refused for its claim and the altered one for its
            // real size. Both give EFBIG, so the text alone tells which check acted.
            const bool claimed = bytes != lying;
            EXPECT_EQ(e.what(), std::string(claimed ? "GzipImage::Expand: the gzip file claims "
                                                      "4194304 bytes (8192 blocks), more than "
                                                      "the limit of 1048576 bytes (2048 blocks)"
                                                    : "GzipImage::Expand: the image expands past "
                                                      "the limit of 1048576 bytes (2048 blocks)"));
            EXPECT_EQ(e.error(), EFBIG);
        }
    }
    // At the limit exactly it expands.
    testsupport::writeFile(dir.file("full.gz"), gzipOf(std::string(1 << 20, 'f')));
    MappedFile file(dir.file("full.gz").c_str(), File::ReadOnly);
    auto expanded = Device::GzipImage::Expand(&file, 1 << 20);
    ASSERT_EQ(expanded->length(), size_t(1) << 20);
    EXPECT_TRUE(expanded->readOnly());
    // The last byte, at index 1048575, is 'f' and not zero, which shows that the data reached the
    // very end of the buffer.
    EXPECT_EQ(static_cast<const char*>(expanded->address())[(1 << 20) - 1], 'f');
}

// A partitioned card holds more than one disk's worth: a gzip file of one larger than twice the
// largest disk expands whole, its last block where it was.
TEST(GzipImage, APartitionedCardExpandsWhole) {
    TempDir dir;
    const size_t size = size_t(80) << 20;
    std::string image(size, '\0');
    std::fill(image.end() - 512, image.end(), 'L');
    testsupport::writeFile(dir.file("card.po.gz"), gzipOf(image, 1));
    auto device = testsupport::openQuietly(dir.file("card.po.gz"), 0);
    ASSERT_EQ(device->blocks(), size / 512);
    std::string last(512, '\0');
    device->read(device->blocks() - 1, last.data());
    EXPECT_EQ(last, std::string(512, 'L'));
}

// The decoded containers too: nibble files and WOZ captures inside gzip give the blocks they
// give as they are.
TEST(GzipImage, SharedNibbleAndWozImagesOpenInside) {
    PELLIX_REQUIRE_TESTDATA();
    TempDir dir;
    int opened = 0;
    for (const char* container : {"nib", "woz"}) {
        for (const testsupport::Json* e : testsupport::manifestEntries("container", container)) {
            const std::string image = (*e)["image"].asString();
            SCOPED_TRACE(image);
            const std::string path = testsupport::testDataPath(image);
            // Declared outside the `try` so that it stays null when the open throws; the empty
            // handler relies on the null test that follows.
            std::shared_ptr<BlockDevice> plain;
            try {
                plain = testsupport::openQuietly(path, 0);
            } catch (const Pellix::Exception&) {
            }
            if (!plain)
                continue; // refused as it is, which the container's own tests cover
            // If the path has no slash, `rfind` gives `npos`, and adding 1 wraps to 0, so the
            // whole string is taken.
            const std::string name = image.substr(image.rfind('/') + 1);
            // The first name keeps the image's own ending under ".gz"; the second hides it, so the
            // decoder has to be found from the contents.
            for (const std::string& as : {name + ".gz", std::string("probed.gz")}) {
                testsupport::writeFile(dir.file(as), gzipOf(testsupport::readFile(path)));
                auto device = testsupport::openQuietly(dir.file(as), 0);
                ASSERT_TRUE(device) << as;
                EXPECT_TRUE(testsupport::deviceBytes(*device) == testsupport::deviceBytes(*plain))
                    << as;
                ++opened;
            }
        }
    }
    // Each image that opens plainly counts twice, once per name, so 4 means at least two images.
    // Without this the test would pass even if every image had been skipped.
    EXPECT_GE(opened, 4);
}
