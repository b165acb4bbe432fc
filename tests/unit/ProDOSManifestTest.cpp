// Every ProDOS volume among the shared real-world images lists and reads through Disk exactly
// as the manifest says. Dates in the manifest are local time as stored; they round-trip here
// through mktime and localtime_r, so any time zone without a DST gap at those minutes works.

#include "Device/BlockDevice.h"
#include "ProDOS/DateTime.h"
#include "ProDOS/Disk.h"
#include "support/Sha256.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// Compares what Disk reports for real disk images with a manifest: the volume header, the listing,
// and the size and SHA-256 of the forks. The image names gathered here become test parameters
// before any test runs. Each test looks up its manifest entry, opens the image as a block device,
// has list flatten the directory tree, and then walks that result and the manifest's files by the
// same index, so their order must agree. Without a test data directory there are no names and so
// no tests.
std::vector<std::string> prodosImages() {
    std::vector<std::string> out;
    if (testsupport::testDataDir().empty())
        return out;
    for (const testsupport::Json* e : testsupport::manifestEntries("fs", "prodos"))
        out.push_back((*e)["image"].asString());
    return out;
}

// googletest takes only letters, digits and underscores in a parameter name, so a/b-1.po becomes
// a_b_1_po. Names must also be unique: two images that differ only in punctuation would clash. The
// cast keeps isalnum defined for bytes above 127.
std::string testName(const std::string& image) {
    std::string out;
    for (char c : image)
        out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

// Zero means no date and gives an empty string, which is also what the test expects where the
// manifest has null.
std::string stamp(time_t t) {
    if (t == 0)
        return "";
    struct tm tm = {};
    localtime_r(&t, &tm);
    char s[64];
    std::snprintf(s, sizeof s, "%04d-%02d-%02dT%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min);
    return s;
}

std::string hex(const unsigned char* p, size_t n) {
    std::string out;
    // Room for two digits and the terminator that snprintf adds.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

unsigned hexField(const testsupport::Json& j) {
    return static_cast<unsigned>(j.asHex());
}

struct Listed {
    std::string path;
    FileEntry entry;
    unsigned fileCount = 0; // of a directory, from its header
};

// Walks depth first and puts a directory in out ahead of its children, so D comes before D/KEEP,
// as in the manifest. A failed ASSERT returns only from the current level; the callers go on with
// their next entry.
void list(Disk& disk, const std::vector<FileEntry>& entries, const std::string& prefix,
          std::vector<Listed>& out, int depth) {
    for (const FileEntry& e : entries) {
        Listed l;
        l.path = prefix + e.name;
        l.entry = e;
        if (e.storageType == 0xD) {
            std::vector<FileEntry> children;
            SubdirEntry header;
            ASSERT_GE(disk.ReadDirectory(e.keyPointer, &header, &children), 0) << l.path;
            // Has to be set before the push, because out keeps a copy.
            l.fileCount = header.fileCount;
            out.push_back(l);
            // Ends the descent if a directory leads back to itself; otherwise the recursion would
            // not stop.
            ASSERT_LT(depth, 64);
            list(disk, children, l.path + "/", out, depth + 1);
        } else {
            out.push_back(l);
        }
    }
}

// sha256 and size of one fork through the four-argument ReadFile.
void fork(Disk& disk, const FileEntry& e, unsigned which, std::string& sha, unsigned& size) {
    int error = 0;
    std::unique_ptr<uint8_t[]> data(disk.ReadFile(e, which, &size, &error));
    // No buffer is accepted only with error 1 and then counts as an empty fork. Size is set to 0
    // so that the hash below covers no bytes.
    if (!data) {
        EXPECT_EQ(error, 1) << e.name << " fork " << which;
        size = 0;
    }
    sha = testsupport::sha256Hex(data.get(), size);
}

class ProDOSManifest : public testing::TestWithParam<std::string> {};

} // namespace

// With an empty image list the suite has no tests, which googletest would otherwise report as a
// failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ProDOSManifest);

TEST_P(ProDOSManifest, ListsAndReadsEveryFork) {
    PELLIX_REQUIRE_TESTDATA();
    const testsupport::Json& m = *testsupport::manifestEntries("image", GetParam()).at(0);
    const std::string path = testsupport::testDataPath(GetParam());
    const unsigned type = Device::BlockDevice::ImageType(path.c_str(), 0);
    if (type == 0)
        GTEST_SKIP() << GetParam() << ": no container type for this name";
    std::shared_ptr<Device::BlockDevice> device =
        Device::BlockDevice::Open(path.c_str(), File::ReadOnly, type);
    if (!device)
        GTEST_SKIP() << GetParam() << ": its container is not registered yet";
    ASSERT_EQ(device->blocks(), m["blocks"].asInt());

    std::shared_ptr<Disk> disk = Disk::OpenFile(device);
    VolumeEntry volume;
    std::vector<FileEntry> root;
    // Success looks different from call to call: 1 here, zero or more from ReadDirectory, exactly
    // 0 from Normalize.
    ASSERT_EQ(disk->ReadVolume(&volume, &root), 1);
    EXPECT_EQ(std::string(volume.name), m["volume"].asString());
    EXPECT_EQ(volume.totalBlocks, m["total_blocks"].asInt());
    EXPECT_EQ(volume.fileCount, m["file_count"].asInt());

    std::vector<Listed> listed;
    list(*disk, root, "", listed, 0);
    const std::vector<testsupport::Json>& files = m["files"].items();
    // The loop indexes both lists with the same i, so a difference in length has to end the test
    // here.
    ASSERT_EQ(listed.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const testsupport::Json& f = files[i];
        const Listed& l = listed[i];
        const FileEntry& e = l.entry;
        SCOPED_TRACE(l.path);
        // Once the paths are out of step, the remaining comparisons would be between unrelated
        // files, so this one stops the test.
        ASSERT_EQ(l.path, f["path"].asString());
        EXPECT_EQ(e.storageType, f["storage"].asInt());
        EXPECT_EQ(e.fileType, hexField(f["type"]));
        EXPECT_EQ(e.auxType, hexField(f["aux"]));
        EXPECT_EQ(e.access, hexField(f["access"]));
        EXPECT_EQ(e.blocksUsed, f["blocks_used"].asInt());
        EXPECT_EQ(e.address, f["entry_address"].asInt());
        EXPECT_EQ(stamp(e.creation), f["created"].isNull() ? "" : f["created"].asString());
        EXPECT_EQ(stamp(e.modification), f["modified"].isNull() ? "" : f["modified"].asString());
        // A directory has no forks to hash; its size and the count from its own header are checked
        // instead.
        if (f["kind"].asString() == "dir") {
            EXPECT_EQ(e.eof, f["size"].asInt());
            EXPECT_EQ(l.fileCount, f["file_count"].asInt());
            continue;
        }
        std::string sha;
        unsigned size = 0;
        fork(*disk, e, 0, sha, size);
        EXPECT_EQ(size, f["size"].asInt());
        EXPECT_EQ(sha, f["sha256"].asString());
        // Fork 1 is also asked for on files without one, where it must come back empty. It
        // overwrites sha and size, so the data fork has to be checked first.
        fork(*disk, e, 1, sha, size);
        if (e.storageType == 5) {
            EXPECT_EQ(size, f["rsrc_size"].asInt());
            EXPECT_EQ(sha, f["rsrc_sha256"].asString());
            // Normalize turns the entry it is given into that of the chosen fork, with the fork's
            // own storage type and end of file, so it works on a copy.
            FileEntry data = e;
            ExtendedEntry extended;
            ASSERT_EQ(disk->Normalize(data, 0, &extended), 0);
            EXPECT_EQ(data.storageType, f["data_storage"].asInt());
            EXPECT_EQ(data.eof, f["size"].asInt());
            EXPECT_EQ(extended.resourceStorageType, f["rsrc_storage"].asInt());
            // The manifest gives Finder records only for some files; where the key is absent,
            // nothing is compared.
            if (f.has("finder_info")) {
                EXPECT_EQ(hex(extended.finderInfo, 16), f["finder_info"].asString());
            }
            if (f.has("ext_finder_info")) {
                EXPECT_EQ(hex(extended.extendedFinderInfo, 16), f["ext_finder_info"].asString());
            }
        } else {
            EXPECT_EQ(size, 0u);
            // The two-argument form gives the same bytes.
            std::vector<uint8_t> whole(std::max<size_t>((e.eof + 511) / 512 * 512, 512));
            // This form is not told the buffer's size, so the buffer is rounded up to whole
            // blocks: 513 bytes get 1024, and an empty file still gets 512. The hash takes only
            // the first eof bytes, leaving the padding out.
            ASSERT_GE(disk->ReadFile(e, whole.data()), 0);
            EXPECT_EQ(testsupport::sha256Hex(whole.data(), e.eof), f["sha256"].asString());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Images, ProDOSManifest, testing::ValuesIn(prodosImages()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             // Puts the image's name in the test's name, so a failure shows which
                             // image it came from.
                             return testName(info.param);
                         });
