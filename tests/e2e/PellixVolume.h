#ifndef PELLIX_TESTS_E2E_PELLIXVOLUME_H
#define PELLIX_TESTS_E2E_PELLIXVOLUME_H

// The volume the pellix mount tests serve: a file of every storage form and at every size
// boundary, sparse files, forked files, a directory that spans many blocks, and one file of
// each file type that the extended attributes single out.

#include "support/Mount.h"
#include "support/Patterns.h"
#include "support/TestData.h"
#include "tools/lib/ProDOSBuilder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace pellixtest {

using testsupport::pattern;

inline std::string text(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

// The Unix time of a stamp, read as local time the way the daemon reads it.
inline time_t unixTime(unsigned year, unsigned month, unsigned day, unsigned hour,
                       unsigned minute) {
    struct tm t = {};
    t.tm_year = static_cast<int>(year) - 1900;
    t.tm_mon = static_cast<int>(month) - 1;
    t.tm_mday = static_cast<int>(day);
    t.tm_hour = static_cast<int>(hour);
    t.tm_min = static_cast<int>(minute);
    t.tm_isdst = -1;
    return mktime(&t);
}

struct TypedFile {
    const char* name;
    unsigned fileType;
    unsigned auxType;
    const char* finder; // the 8 bytes of type and creator
    bool text;
    const char* mime; // null: none
};

// File types and aux types whose attributes differ.
inline const std::vector<TypedFile>& typedFiles() {
    static const std::vector<TypedFile> files = {
        {"T.Bin", 0x06, 0x2000, "\x70\x06\x20\x00pdos", false, nullptr},
        {"T.Typeless", 0x00, 0x0000, "BINApdos", false, nullptr},
        {"T.Text", 0x04, 0x0000, "TEXTpdos", true, "text/plain"},
        {"T.Text.Rec", 0x04, 0x2000, "\x70\x04\x20\x00pdos", true, nullptr},
        {"T.AWP", 0x50, 0x5445, "TEXTpdos", true, "text/plain"},
        {"T.AWP.Other", 0x50, 0x8010, "\x70\x50\x80\x10pdos", false, nullptr},
        {"T.Src", 0xB0, 0x0003, "TEXTpdos", true, "text/plain"},
        {"T.S16", 0xB3, 0x0100, "PS16pdos", false, nullptr},
        {"T.S16.DB", 0xB3, 0xDB07, "\x70\xB3\xDB\x07pdos", false, nullptr},
        {"T.GIF", 0xC0, 0x8006, "\x70\xC0\x80\x06pdos", false, "image/gif"},
        {"T.MIDI", 0xD7, 0x0000, "MIDIpdos", false, nullptr},
        {"T.AIFF", 0xD8, 0x0000, "AIFFpdos", false, nullptr},
        {"T.AIFC", 0xD8, 0x0001, "AIFCpdos", false, nullptr},
        {"T.DCpy", 0xE0, 0x0005, "dImgdCpy", false, nullptr},
        {"T.BNY", 0xE0, 0x8000, "\x70\xE0\x80\x00pdos", false, "application/x-BinaryII"},
        {"T.SHK", 0xE0, 0x8002, "\x70\xE0\x80\x02pdos", false, "application/x-Shrinkit"},
        {"T.Sys", 0xFF, 0x1234, "PSYSpdos", false, nullptr},
    };
    return files;
}

struct PlainFile {
    const char* name;
    size_t size;
    unsigned storage; // as the builder should lay it out
};

// One file at each size where the storage form or the index changes.
inline const std::vector<PlainFile>& plainFiles() {
    static const std::vector<PlainFile> files = {
        {"Empty", 0, 1},         {"One", 1, 1},           {"Seed.511", 511, 1},
        {"Seed.512", 512, 1},    {"Sap.513", 513, 2},     {"Sap.Full", 131072, 2},
        {"Tree.Min", 131073, 3}, {"Tree.Big", 300000, 3},
    };
    return files;
}

constexpr unsigned kVolumeBlocks = 4096;
constexpr unsigned kDirFiles = 150;
constexpr size_t kForkedResource = 1050;
constexpr size_t kBigResource = 70000;

// The forked files' stored Finder records: one with a type and creator, one with only the
// bytes after them (so the type and creator are derived), one with none.
inline std::array<uint8_t, 16> storedFinderInfo() {
    return {'T', 'E', 'X', 'T', 't', 't', 'x', 't', 1, 2, 3, 4, 5, 6, 7, 8};
}
inline std::array<uint8_t, 16> untypedFinderInfo() {
    return {0, 0, 0, 0, 0, 0, 0, 0, 9, 10, 11, 12, 13, 14, 15, 16};
}
inline std::array<uint8_t, 16> extendedFinderInfo() {
    return {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36};
}

inline std::vector<uint8_t> sparseSapling() {
    std::vector<uint8_t> v = pattern(8 * 512, 40);
    std::fill(v.begin() + 3 * 512, v.begin() + 4 * 512, 0);
    return v;
}

// A tree whose second 128 KiB has no index block at all.
inline std::vector<uint8_t> sparseTree() {
    std::vector<uint8_t> v(3 * 0x20000 + 10, 0);
    std::vector<uint8_t> p = pattern(v.size(), 41);
    for (size_t i = 0; i < 0x20000; i += 1000)
        v[i] = p[i];
    for (size_t i = 2 * 0x20000; i < v.size(); i += 999)
        v[i] = p[i];
    return v;
}

// Builds the volume into `path`; the builder stays valid for placements.
inline void buildVolume(Tools::ProDOSBuilder& b, const std::string& path) {
    unsigned seed = 1;
    for (const PlainFile& f : plainFiles())
        b.addFile(f.name, pattern(f.size, seed++));

    Tools::ProDOSFile& sap = b.addFile("Sparse.Sap", sparseSapling());
    sap.dataLayout.sparseBlocks = {3};
    Tools::ProDOSFile& tree = b.addFile("Sparse.Tree", sparseTree());
    tree.dataLayout.sparseZeroBlocks = true;

    Tools::ProDOSFile& forked = b.addFile("Forked", pattern(700, 50));
    forked.fileType = 0x04;
    forked.resource = pattern(kForkedResource, 51);
    forked.finderInfo = storedFinderInfo();
    Tools::ProDOSFile& derived = b.addFile("Forked.Derived", pattern(10, 52));
    derived.fileType = 0xB3;
    derived.auxType = 0x0100;
    derived.resource = pattern(600, 53);
    derived.finderInfo = untypedFinderInfo();
    derived.extendedFinderInfo = extendedFinderInfo();
    Tools::ProDOSFile& big = b.addFile("Forked.Big", std::vector<uint8_t>{});
    big.resource = pattern(kBigResource, 54);

    Tools::ProDOSFile& mixed = b.addFile("MixedCase.Name", "mixed\r");
    mixed.created = Tools::ProDOSStamp::Make(1999, 12, 31, 23, 59);
    mixed.modified = Tools::ProDOSStamp::Make(2039, 1, 2, 3, 4);

    for (unsigned i = 1; i <= kDirFiles; ++i)
        b.addFile("Many/F" + std::to_string(1000 + i), "entry " + std::to_string(i) + "\r");
    b.addFile("Many/Inner/Deep/Leaf", "leaf\r");

    for (const TypedFile& t : typedFiles()) {
        Tools::ProDOSFile& f = b.addFile(std::string("Types/") + t.name, "typed\r");
        f.fileType = t.fileType;
        f.auxType = t.auxType;
    }
    b.write(path);
}

// The volume above, built and mounted for one test, unmounted after it with exit status 0.
class PellixMount : public ::testing::Test {
protected:
    void SetUp() override {
        PELLIX_REQUIRE_FUSE();
        image = dir.file("fixture.po");
        buildVolume(builder, image);
        mount = std::make_unique<testsupport::Mount>("pellix", image);
        ASSERT_TRUE(mount->mounted()) << mount->stderrText();
    }
    void TearDown() override {
        if (mount) {
            EXPECT_EQ(mount->unmount(), 0) << mount->stderrText();
        }
    }
    std::string at(const std::string& path) const { return mount->file(path); }
    unsigned address(const std::string& path) const { return builder.placement(path).entryAddress; }

    testsupport::TempDir dir;
    Tools::ProDOSBuilder builder{"Fixture", kVolumeBlocks};
    std::string image;
    std::unique_ptr<testsupport::Mount> mount;
};

} // namespace pellixtest

#endif
