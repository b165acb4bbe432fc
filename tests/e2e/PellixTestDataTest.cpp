// Each real-world ProDOS image of the shared test data, mounted as a user would mount it
// (`pellix IMAGE MOUNTPOINT -d`), serves exactly what the manifest lists.

#include "support/Checkers.h"
#include "support/FsProbe.h"
#include "support/Mount.h"
#include "support/Sha256.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <sys/stat.h>
#include <sys/statvfs.h>

using namespace testsupport;

namespace {

// Mounts each image that the manifest marks as an openable ProDOS volume and compares what the
// kernel reports with the manifest entry. The image list is built when gtest registers the tests,
// and each name then finds its entry again inside the test body. A run checks the mount line and
// volume totals first, then directory listings, then the metadata, contents and extended
// attributes of each file. The name below stands in for an empty list.
const char kNoImages[] = "none";

// An empty list would generate no tests at all; the placeholder leaves one that reports itself as
// skipped.
std::vector<std::string> prodosImages() {
    std::vector<std::string> images;
    if (!testDataDir().empty())
        for (const Json* e : manifestEntries("fs", "prodos"))
            if ((*e)["expect_open"].asBool())
                images.push_back((*e)["image"].asString());
    if (images.empty())
        images.push_back(kNoImages);
    return images;
}

// The result points into the manifest's own items, or is null for an unknown name. The test
// dereferences it unchecked, so the placeholder has to be ruled out first.
const Json* manifestEntry(const std::string& image) {
    for (const Json& e : manifest().items())
        if (e["image"].asString() == image)
            return &e;
    return nullptr;
}

// "A/B/C" gives "A/B"; a top-level name gives "", the key under which the test keeps the root
// directory.
std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string leafOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "1992-02-22T19:45" (local time), or null for no date.
time_t manifestTime(const Json& value) {
    if (value.isNull())
        return 0;
    struct tm t = {};
    if (std::sscanf(value.asString().c_str(), "%d-%d-%dT%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min) != 5)
        return -1;
    // struct tm counts years from 1900 and months from 0, so 1992-02 becomes 92 and 1.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // A negative value lets mktime work out whether daylight saving time applied on that date.
    t.tm_isdst = -1;
    return mktime(&t);
}

// Turns "4A6F" into the bytes 0x4A 0x6F; an odd last digit is ignored.
std::string hexBytes(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

class PellixTestData : public ::testing::TestWithParam<std::string> {};

} // namespace

TEST_P(PellixTestData, ServesWhatTheManifestLists) {
    PELLIX_REQUIRE_TESTDATA();
    if (GetParam() == kNoImages)
        GTEST_SKIP() << "the manifest lists no ProDOS image";
    PELLIX_REQUIRE_FUSE();
    const Json& entry = *manifestEntry(GetParam());

    Mount m("pellix", testDataPath(GetParam()));
    if (!m.mounted()) {
        if (m.stderrText().find("Unknown or unsupported device type") != std::string::npos)
            GTEST_SKIP() << "the " << entry["container"].asString()
                         << " container is not implemented yet";
        FAIL() << "not mounted: " << m.stderrText();
    }

    EXPECT_NE(mountInfoLine(m.path()).find(" - fuse.pellix " + entry["volume"].asString() + " "),
              std::string::npos)
        << mountInfoLine(m.path());
    struct stat st;
    ASSERT_EQ(::stat(m.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, 1u);
    EXPECT_EQ(st.st_nlink, static_cast<nlink_t>(entry["file_count"].asInt() + 1));
    struct statvfs sv;
    ASSERT_EQ(::statvfs(m.path().c_str(), &sv), 0);
    EXPECT_EQ(sv.f_blocks, static_cast<uint64_t>(entry["total_blocks"].asInt()));
    // The bit map's free blocks, as the independent check counts them.
    if (!sharedTool("prodoscheck.py").empty()) {
        const Json report = prodosCheck(testDataPath(GetParam()), entry["container"].asString());
        ASSERT_FALSE(report.isNull());
        EXPECT_EQ(sv.f_bfree, static_cast<uint64_t>(report["free"].asInt()));
    }

    // Every directory lists exactly its manifest entries, in directory order.
    std::map<std::string, std::vector<std::string>> children{{"", {}}};
    for (const Json& f : entry["files"].items()) {
        children[parentOf(f["path"].asString())].push_back(leafOf(f["path"].asString()));
        if (f["kind"].asString() == "dir")
            children[f["path"].asString()];
    }
    for (const auto& [dir, names] : children) {
        SCOPED_TRACE("directory '" + dir + "'");
        int error;
        std::vector<DirEntry> listed = readDirectory(m.file(dir), 4096, &error);
        ASSERT_EQ(error, 0);
        std::vector<std::string> listedNames;
        for (const DirEntry& e : listed)
            listedNames.push_back(e.name);
        EXPECT_EQ(listedNames, names);
    }

    for (const Json& f : entry["files"].items()) {
        const std::string path = m.file(f["path"].asString());
        SCOPED_TRACE(f["path"].asString());
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << strerror(errno);
        EXPECT_EQ(st.st_ino, static_cast<ino_t>(f["entry_address"].asInt()));
        EXPECT_EQ(st.st_mtime, manifestTime(f["modified"]));
        EXPECT_EQ(st.st_ctime, manifestTime(f["created"]));
        // Read where ProDOS allows reading, write where it allows writing (a locked file has
        // none), the mount itself read-only.
        const unsigned access = static_cast<unsigned>(f["access"].asHex());
        const mode_t allowed = ((access & 0x01) ? 0444 : 0) | ((access & 0x02) ? 0200 : 0);
        if (f["kind"].asString() == "dir") {
            EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | allowed | 0111));
            EXPECT_EQ(st.st_nlink, static_cast<nlink_t>(f["file_count"].asInt() + 1));
            continue;
        }
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | allowed));
        EXPECT_EQ(st.st_size, f["size"].asInt());
        EXPECT_EQ(sha256Hex(readFile(path)), f["sha256"].asString());

        EXPECT_EQ(getXattr(path, "prodos.FileType", 16).value,
                  std::string(1, static_cast<char>(f["type"].asHex())));
        const unsigned aux = static_cast<unsigned>(f["aux"].asHex());
        EXPECT_EQ(getXattr(path, "prodos.AuxType", 16).value,
                  std::string({static_cast<char>(aux & 0xFF), static_cast<char>(aux >> 8)}));

        XattrAnswer info = getXattr(path, "com.apple.FinderInfo", 32);
        ASSERT_EQ(info.value.size(), 32u);
        if (!f["finder_info"].isNull()) {
            EXPECT_EQ(info.value.substr(0, 16), hexBytes(f["finder_info"].asString()));
        }
        if (!f["ext_finder_info"].isNull()) {
            EXPECT_EQ(info.value.substr(16), hexBytes(f["ext_finder_info"].asString()));
        }

        XattrAnswer rsrc = getXattr(path, "prodos.ResourceFork", 0);
        if (f["storage"].asInt() != 5) {
            EXPECT_EQ(rsrc.error, ENODATA);
            continue;
        }
        const int64_t rsrcSize = f["rsrc_size"].asInt();
        EXPECT_EQ(rsrc.length, std::min<int64_t>(rsrcSize, 65536));
        if (rsrcSize <= 65536) {
            XattrAnswer fork = getXattr(path, "prodos.ResourceFork", 65536);
            EXPECT_EQ(sha256Hex(fork.value), f["rsrc_sha256"].asString());
        } else {
            EXPECT_EQ(getXattr(path, "prodos.ResourceFork", 65536).error, E2BIG);
        }
    }
    EXPECT_EQ(m.unmount(), 0) << m.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Images, PellixTestData, ::testing::ValuesIn(prodosImages()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // gtest allows only letters, digits and underscores here, so "a-b.po"
                             // becomes "a_b_po". Names must stay unique after this replacement.
                             std::string name;
                             for (char c : info.param)
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });
