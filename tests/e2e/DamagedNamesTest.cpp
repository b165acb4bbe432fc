// Names no Linux name can hold, or that a terminal would act on, are listed by one rule on every
// daemon, and every name listed can be looked up and read.

#include "PascalVolume.h"
#include "PellixVolume.h"
#include "support/FsProbe.h"
#include "support/Mount.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace testsupport;

namespace {

struct Named {
    std::string stored; // as on the disk
    std::string shown;  // as listed
};

// Stored names of three bytes each, so that a builder's own name can be overwritten in place.
const std::vector<Named>& damagedNames() {
    static const std::vector<Named> names = {
        {"A/A", "A_A"},
        {std::string("B\0B", 3), "B\xE2\x90\x80"
                                 "B"},
        {"C\nC", "C\xE2\x90\x8A"
                 "C"},
        {"D\xFF"
         "D",
         "D\\xff"
         "D"},
        {"A_A", "A_A~2"}, // equal to the first once that is shown
        {"E\x1b"
         "E",
         "E\xE2\x90\x9B"
         "E"},
    };
    return names;
}

void expectListedAndReachable(const Mount& m, const std::vector<std::string>& contents) {
    int error = 0;
    std::vector<DirEntry> listed = readDirectory(m.path(), 4096, &error);
    ASSERT_EQ(error, 0);
    std::vector<std::string> names;
    for (const DirEntry& e : listed)
        if (e.name != "." && e.name != "..")
            names.push_back(e.name);
    std::vector<std::string> expected;
    for (const Named& n : damagedNames())
        expected.push_back(n.shown);
    EXPECT_EQ(names, expected);
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        struct stat st;
        EXPECT_EQ(::stat(m.file(expected[i]).c_str(), &st), 0) << strerror(errno);
        EXPECT_EQ(readFile(m.file(expected[i])), contents[i]);
    }
}

} // namespace

TEST(DamagedNames, ProDOSNamesAreListedAndReachable) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    Tools::ProDOSBuilder builder("Names", 280);
    std::vector<std::string> contents;
    for (size_t i = 0; i < damagedNames().size(); ++i) {
        contents.push_back("file " + std::to_string(i) + "\r");
        builder.addFile("N" + std::string(1, static_cast<char>('A' + i)) + "N", contents.back());
    }
    std::vector<uint8_t> bytes = builder.build();
    for (size_t i = 0; i < damagedNames().size(); ++i) {
        const unsigned at =
            builder.placement("N" + std::string(1, static_cast<char>('A' + i)) + "N").entryAddress;
        const std::string& stored = damagedNames()[i].stored;
        std::copy(stored.begin(), stored.end(), bytes.begin() + at + 1);
        // No lower-case bits: the name is shown as stored.
        bytes[at + 0x1C] = 0;
        bytes[at + 0x1D] = 0;
    }
    const std::string image = dir.file("names.po");
    writeFile(image, bytes.data(), bytes.size());
    Mount m("pellix", image);
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    expectListedAndReachable(m, contents);
}

TEST(DamagedNames, PascalNamesAreListedAndReachable) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    Tools::PascalBuilder builder("NAMES", 280);
    std::vector<std::string> contents;
    for (size_t i = 0; i < damagedNames().size(); ++i) {
        contents.push_back("data " + std::to_string(i));
        builder.addFile(damagedNames()[i].stored, 2, contents.back());
    }
    builder.write(dir.file("names.po"));
    Mount m("pellix_pascal", dir.file("names.po"), pascaltest::foreground());
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    expectListedAndReachable(m, contents);
}
