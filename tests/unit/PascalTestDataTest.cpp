#include "Device/BlockDevice.h"
#include "Pascal/FileEntry.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Exception.h"
#include "support/Sha256.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <vector>

using testsupport::Json;

// Every Pascal volume among the shared images loads, and every file reads as the manifest
// says: sizes and digests of the raw bytes, or of the decoded text for text files.
TEST(PascalTestData, EveryVolumeReadsAsTheManifestSays) {
    PELLIX_REQUIRE_TESTDATA();
    std::vector<const Json*> images = testsupport::manifestEntries("fs", "pascal");
    ASSERT_FALSE(images.empty());
    unsigned checked = 0;
    std::string skipped;
    for (const Json* image : images) {
        const std::string name = (*image)["image"].asString();
        SCOPED_TRACE(name);
        std::string path = testsupport::testDataPath(name);
        unsigned type = Device::BlockDevice::ImageType(path.c_str(), 0);
        std::shared_ptr<Device::BlockDevice> device;
        try {
            device = Device::BlockDevice::Open(path.c_str(), File::ReadOnly, type);
        } catch (const Pellix::Exception& e) {
            if ((*image)["expect_open"].asBool())
                ADD_FAILURE() << "cannot open: " << e.what();
            continue;
        }
        if (!device) {
            skipped += " " + name;
            continue;
        }
        auto volume = Pascal::VolumeEntry::Open(device);
        EXPECT_STREQ(volume->name(), (*image)["volume"].asString().c_str());
        EXPECT_EQ(volume->volumeBlocks(), (*image)["total_blocks"].asInt());
        const Json& files = (*image)["files"];
        ASSERT_EQ(volume->fileCount(), files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            const Json& expected = files[i];
            auto file = volume->fileAtIndex(static_cast<unsigned>(i));
            SCOPED_TRACE(expected["path"].asString());
            EXPECT_STREQ(file->name(), expected["path"].asString().c_str());
            EXPECT_EQ(file->fileKind(), expected["type"].asInt());
            EXPECT_EQ(file->firstBlock(), expected["first_block"].asInt());
            EXPECT_EQ(file->lastBlock(), expected["last_block"].asInt());
            EXPECT_EQ(file->lastByte(), expected["last_byte"].asInt());
            EXPECT_EQ(file->entryAddress(), expected["entry_address"].asInt());
            EXPECT_EQ(file->fileSize(), expected["size"].asInt());
            EXPECT_EQ(file->dataFileSize(), expected["raw_size"].asInt());
            std::vector<uint8_t> bytes(file->fileSize());
            ASSERT_EQ(file->read(bytes.data(), static_cast<unsigned>(bytes.size()), 0),
                      bytes.size());
            EXPECT_EQ(testsupport::sha256Hex(bytes.data(), bytes.size()),
                      expected["sha256"].asString());
        }
        ++checked;
    }
    if (!skipped.empty())
        std::printf("containers not opened on this build, skipped:%s\n", skipped.c_str());
    EXPECT_GT(checked, 0u);
}
