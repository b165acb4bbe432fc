/*
 * Checks the Pascal volume code against real disk images described by a JSON manifest. One test
 * only reads: it compares directory fields, sizes and SHA-256 digests with the manifest. The other
 * changes a writable copy of an image and keeps a map from file name to expected state beside it.
 * Each step alters the volume and the map together, then the image is opened again and compared
 * with the map. The steps build on one another, since later ones use names, gaps and contents that
 * earlier ones left, so their order matters.
 */
#include "Device/BlockDevice.h"
#include "Pascal/FileEntry.h"
#include "Pascal/TextWriter.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Exception.h"
#include "support/Patterns.h"
#include "support/Sha256.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

using testsupport::Json;
using testsupport::patternString;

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
            // A throw is a failure only for an image the manifest expects to open. In both cases
            // the image is passed over and not counted in checked.
            if ((*image)["expect_open"].asBool())
                ADD_FAILURE() << "cannot open: " << e.what();
            continue;
        }
        // No exception but no device either: the name is kept for the message at the end, and the
        // test does not fail for it.
        if (!device) {
            skipped += " " + name;
            continue;
        }
        auto volume = Pascal::VolumeEntry::Open(device);
        EXPECT_STREQ(volume->name(), (*image)["volume"].asString().c_str());
        EXPECT_EQ(volume->volumeBlocks(), (*image)["total_blocks"].asInt());
        const Json& files = (*image)["files"];
        // Fatal, because the loop below uses one index for both the manifest list and the volume's
        // directory.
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
            // The two sizes differ for text files: fileSize() counts decoded bytes, dataFileSize()
            // the bytes of the raw run.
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
    // Without this the test would pass when every image was skipped.
    EXPECT_GT(checked, 0u);
}

namespace {

// What one file should look like after the steps so far; the map key holds its name. Files written
// by the test leave rawSha empty, and checkVolume then compares only kind and contents.
struct Expected {
    unsigned kind;
    std::string contents; // what read returns: decoded text for text files
    std::string rawSha;   // digest of the raw run while it is the original one, else empty
};

std::string readAll(Pascal::FileEntry& f) {
    std::string out(f.fileSize(), '\0');
    EXPECT_EQ(f.read(reinterpret_cast<uint8_t*>(out.data()), static_cast<unsigned>(out.size()), 0),
              out.size());
    return out;
}

// Digest of a file's bytes as stored, with no text decoding. Whole blocks are read but only
// dataFileSize() bytes are hashed, so whatever follows the last byte in the final block has no
// influence. A file without blocks gets the digest of empty input and no block read.
std::string rawSha(Pascal::VolumeEntry& v, Pascal::FileEntry& f) {
    if (f.blocks() == 0)
        return testsupport::sha256Hex("");
    auto run = v.readBlocks(f.firstBlock(), f.blocks());
    return testsupport::sha256Hex(run.get(), f.dataFileSize());
}

std::shared_ptr<Pascal::VolumeEntry> openCopy(const std::string& path, unsigned type,
                                              File::FileFlags flags) {
    return Pascal::VolumeEntry::Open(Device::BlockDevice::Open(path.c_str(), flags, type));
}

// The volume on the disk holds exactly the expected files, and its free space adds up.
void checkVolume(const std::string& path, unsigned type,
                 const std::map<std::string, Expected>& expected) {
    auto v = openCopy(path, type, File::ReadOnly);
    // With equal counts, finding every expected name below also rules out extra files. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(v->fileCount(), expected.size());
    unsigned used = 0;
    for (const auto& [name, e] : expected) {
        SCOPED_TRACE(name);
        auto f = v->fileByName(name.c_str());
        ASSERT_TRUE(f);
        EXPECT_EQ(f->fileKind(), e.kind);
        EXPECT_EQ(readAll(*f), e.contents);
        if (!e.rawSha.empty()) {
            EXPECT_EQ(rawSha(*v, *f), e.rawSha);
        }
    }
    for (unsigned i = 0; i < v->fileCount(); ++i)
        used += v->fileAtIndex(i)->blocks();
    // Blocks ahead of the files, blocks in files and free blocks must make up the whole volume. A
    // run lost or counted twice by a change breaks the sum.
    EXPECT_EQ(v->lastBlock() + used + v->freeBlocks(true), v->volumeBlocks());
}

} // namespace

// Copies of the real volumes are changed in a sequence of creates, writes, renames, copies, an
// unlink and a compaction, and reopened from the image after each step: every file reads back
// what was written, the files left alone are byte for byte what they were, and the free space
// adds up.
TEST(PascalTestData, ChangedCopiesReopenConsistent) {
    PELLIX_REQUIRE_TESTDATA();
    unsigned changed = 0;
    for (const Json* image : testsupport::manifestEntries("fs", "pascal")) {
        const std::string name = (*image)["image"].asString();
        const std::string container = (*image)["container"].asString();
        if (container != "po" && container != "do" && container != "2mg")
            continue; // the archive is extracted to a temporary image; nothing to write back
        SCOPED_TRACE(name);
        testsupport::TempDir dir;
        std::string path = dir.file("copy." + container);
        testsupport::writeFile(path, testsupport::readFile(testsupport::testDataPath(name)));
        unsigned type = Device::BlockDevice::ImageType(path.c_str(), 0);

        const Json& files = (*image)["files"];
        // The steps use names[0], names[1], names[2] and the last name. With four files the last
        // is names[3]; with three it would be names[2], which the rename replaces.
        ASSERT_GE(files.size(), 4u);
        std::map<std::string, Expected> expected;
        // Keeps directory order, which the map loses by sorting on the name.
        std::vector<std::string> names;
        for (size_t i = 0; i < files.size(); ++i) {
            const Json& f = files[i];
            std::string fileName = f["path"].asString();
            names.push_back(fileName);
            expected[fileName] = {static_cast<unsigned>(f["type"].asInt()), "",
                                  f["raw_sha256"].asString()};
        }
        {
            auto v = openCopy(path, type, File::ReadOnly);
            for (auto& [fileName, e] : expected) {
                e.contents = readAll(*v->fileByName(fileName.c_str()));
                // Contents come from the copy itself, so they are tied to the manifest's digest
                // before they serve as the reference. The index is looked up by name because the
                // map runs in another order than the manifest.
                EXPECT_EQ(
                    testsupport::sha256Hex(e.contents),
                    files[std::find(names.begin(), names.end(), fileName) - names.begin()]["sha256"]
                        .asString());
            }
        }
        checkVolume(path, type, expected);

        // Applies one change and checks the result. The inner block lets go of the writable volume
        // before checkVolume opens the image again. An ASSERT inside a change returns from that
        // lambda only, so the check and the later steps still run.
        auto step = [&](const char* what, const std::function<void(Pascal::VolumeEntry&)>& change) {
            SCOPED_TRACE(what);
            {
                auto v = openCopy(path, type, File::ReadWrite);
                change(*v);
            }
            checkVolume(path, type, expected);
        };

        unsigned gapStart = static_cast<unsigned>(files[1]["first_block"].asInt());
        step("unlink the second file", [&](Pascal::VolumeEntry& v) {
            ASSERT_EQ(v.unlink(names[1].c_str()), 0);
            expected.erase(names[1]);
        });
        step("create and write a data file in its place", [&](Pascal::VolumeEntry& v) {
            auto f = v.create("new.data", 1);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->firstBlock(), gapStart);
            std::string a = patternString(700, 1), b = patternString(800, 2);
            ASSERT_EQ(f->write(reinterpret_cast<const uint8_t*>(a.data()), 700, 0), 700);
            // Starts past the end of the first write: bytes 0 to 699 are written, 700 to 1499 are
            // not, and 1500 to 2299 are. The 800 skipped bytes must read as zeros, giving 2300
            // bytes in all.
            ASSERT_EQ(f->write(reinterpret_cast<const uint8_t*>(b.data()), 800, 1500), 800);
            expected["NEW.DATA"] = {0, a + std::string(800, '\0') + b, ""};
        });
        step("create a text file and write lines", [&](Pascal::VolumeEntry& v) {
            auto f = v.create("NOTES.TEXT", 4);
            ASSERT_TRUE(f);
            f->setFileKind(Pascal::kTextKind);
            Pascal::TextWriter w;
            std::string text;
            for (int i = 0; i < 120; ++i) {
                std::string line = std::string(i % 7, ' ') + "note " + std::to_string(i) + "\n";
                w.writeLine(line.c_str());
                text += line;
            }
            // Passed without a newline, unlike the lines above, yet one is expected on reading
            // back. The 240 spaces exceed the 223 that a single run can stand for (count byte 255
            // less 32), so the indentation cannot be stored as one run.
            w.writeLine((std::string(240, ' ') + "deep").c_str());
            text += std::string(240, ' ') + "deep\n";
            ASSERT_GT(f->write(w), 0);
            expected["NOTES.TEXT"] = {Pascal::kTextKind, text, ""};
        });
        step("rename the first file onto the third", [&](Pascal::VolumeEntry& v) {
            ASSERT_EQ(v.rename(names[0].c_str(), names[2].c_str()), 0);
            // The renamed file replaces the third, so kind, contents and raw digest all move to
            // that name. This must precede the erase, or operator[] would insert an empty entry
            // for names[0].
            expected[names[2]] = expected[names[0]];
            expected.erase(names[0]);
        });
        step("copy the last file to a new name", [&](Pascal::VolumeEntry& v) {
            ASSERT_EQ(v.copy(names.back().c_str(), "COPY.OF"), 0);
            // The raw digest is carried over too, so the copy must match in its stored bytes and
            // not just in its decoded text.
            expected["COPY.OF"] = expected[names.back()];
        });
        step("copy the last file onto the new data file", [&](Pascal::VolumeEntry& v) {
            ASSERT_EQ(v.copy(names.back().c_str(), "NEW.DATA"), 0);
            // The 2300 bytes written earlier give way entirely, kind included, and the file count
            // stays the same.
            expected["NEW.DATA"] = expected[names.back()];
        });
        // The map is left alone: files may move, but their contents and raw digests must not
        // change.
        step("compact", [&](Pascal::VolumeEntry& v) {
            EXPECT_TRUE(v.canKrunch());
            ASSERT_EQ(v.krunch(), 0);
            EXPECT_FALSE(v.canKrunch());
            EXPECT_EQ(v.freeBlocks(true), v.freeBlocks(false));
        });
        ++changed;
    }
    std::printf("changed and reopened %u copies of the shared Pascal volumes\n", changed);
    EXPECT_GT(changed, 0u);
}
