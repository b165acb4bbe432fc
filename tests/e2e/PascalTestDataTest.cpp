// Each real-world Apple Pascal volume of the shared test data, mounted as a user would mount it
// (`pellix_pascal IMAGE MOUNTPOINT -f`), serves exactly what the manifest lists, to one reader
// and then to many at once.

#include "PascalVolume.h"

#include "support/FsProbe.h"
#include "support/Mount.h"
#include "support/Sha256.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sys/stat.h>
#include <sys/statvfs.h>

using namespace testsupport;

namespace {

// Stands in for an image name when there is nothing to mount, so the suite still holds one test
// that can report why it was skipped.
const char kNoImages[] = "none";

// Runs while gtest registers the tests, before a test body could skip, so it checks for the data
// directory itself and returns the placeholder rather than an empty list.
std::vector<std::string> pascalImages() {
    std::vector<std::string> images;
    if (!testDataDir().empty())
        for (const Json* e : manifestEntries("fs", "pascal"))
            if ((*e)["expect_open"].asBool())
                images.push_back((*e)["image"].asString());
    if (images.empty())
        images.push_back(kNoImages);
    return images;
}

// Returns the first entry for `image`, or null when there is none. The pointer refers into the
// manifest's own items.
const Json* manifestEntry(const std::string& image) {
    for (const Json& e : manifest().items())
        if (e["image"].asString() == image)
            return &e;
    return nullptr;
}

class PascalTestDataMount : public ::testing::TestWithParam<std::string> {};

} // namespace

TEST_P(PascalTestDataMount, ServesWhatTheManifestLists) {
    PELLIX_REQUIRE_TESTDATA();
    if (GetParam() == kNoImages)
        GTEST_SKIP() << "the manifest lists no Apple Pascal volume";
    PELLIX_REQUIRE_FUSE();
    // The dereference relies on the parameter having come from this same manifest, which holds
    // only once the placeholder has been skipped above.
    const Json& entry = *manifestEntry(GetParam());

    Mount m("pellix_pascal", testDataPath(GetParam()), pascaltest::foreground());
    if (!m.mounted()) {
        // Only this one message turns a failed mount into a skip; every other reason fails the
        // test.
        if (m.stderrText().find("Unknown or unsupported device type") != std::string::npos)
            GTEST_SKIP() << "the " << entry["container"].asString()
                         << " container is not opened on this build";
        FAIL() << "not mounted: " << m.stderrText();
    }
    EXPECT_EQ(m.stdoutText(),
              "Mounting ``" + entry["volume"].asString() + "'' on ``" + m.path() + "''\n");

    struct stat st;
    ASSERT_EQ(::stat(m.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, 1u);
    // One link more than there are files: a volume of 5 files shows 6.
    EXPECT_EQ(st.st_nlink, static_cast<nlink_t>(entry["file_count"].asInt() + 1));
    struct statvfs sv;
    ASSERT_EQ(::statvfs(m.path().c_str(), &sv), 0);
    EXPECT_EQ(sv.f_blocks, static_cast<uint64_t>(entry["total_blocks"].asInt()));
    EXPECT_EQ(sv.f_files, static_cast<uint64_t>(entry["file_count"].asInt()));

    const Json& files = entry["files"];
    // Compared as a vector, so the listing must give the manifest's order as well as its names.
    std::vector<std::string> expectedNames{".", ".."};
    for (const Json& f : files.items())
        expectedNames.push_back(f["path"].asString());
    int error;
    EXPECT_EQ(entryNames(readDirectory(m.path(), 4096, &error)), expectedNames);
    EXPECT_EQ(error, 0);

    std::map<std::string, pascaltest::Expected> contents;
    for (const Json& f : files.items()) {
        const std::string name = f["path"].asString();
        SCOPED_TRACE(name);
        const std::string path = m.file(name);
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0444));
        EXPECT_EQ(st.st_size, f["size"].asInt());
        // `last_block` is exclusive: a file with first block 6 and last block 9 occupies 3.
        EXPECT_EQ(st.st_blocks, f["last_block"].asInt() - f["first_block"].asInt());
        const std::string bytes = readFile(path);
        EXPECT_EQ(sha256Hex(bytes), f["sha256"].asString());

        const unsigned kind = static_cast<unsigned>(f["type"].asInt());
        // The value is the kind as one raw byte, not a digit: kind 3 reads back as "\x03".
        EXPECT_EQ(getXattr(path, "pascal.fileKind", 16).value,
                  std::string(1, static_cast<char>(kind)));
        std::vector<std::string> names{"pascal.fileKind"};
        // Kind 3 carries two extra attributes, which must be pushed between the two kind names
        // because the list is compared in order.
        if (kind == 3) {
            names.push_back("com.apple.TextEncoding");
            names.push_back("user.charset");
            EXPECT_EQ(getXattr(path, "user.charset", 16).value, "ascii");
        }
        names.push_back("user.pascal.fileKind");
        EXPECT_EQ(getXattr(path, "user.pascal.fileKind", 16).value,
                  std::string(1, static_cast<char>(kind)));
        EXPECT_EQ(xattrNames(listXattr(path, 4096).value), names);
        // The concurrent pass compares against the bytes read here, so it checks agreement with
        // the single reader; the manifest's hash was checked above.
        contents[name] = {bytes, kind};
    }

    // Twelve threads make three rounds each, so every file is visited 36 times; each returned
    // string becomes its own failure.
    for (const std::string& p : pascaltest::readConcurrently(m.path(), contents, 12, 3))
        ADD_FAILURE() << p;
    EXPECT_EQ(m.unmount(), 0) << m.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Images, PascalTestDataMount, ::testing::ValuesIn(pascalImages()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name;
                             // gtest accepts only letters, digits and underscores here, so
                             // "a-b.po" becomes "a_b_po". Names must also be unique, so two images
                             // may not differ only in punctuation.
                             for (char c : info.param)
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });
