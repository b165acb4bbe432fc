// The volume check on the shared real images and on volumes the builder damages one byte at a
// time: each kind of damage is named, and nothing else is.

#include "Device/BlockDevice.h"
#include "ProDOS/Check.h"
#include "support/MemoryDevice.h"
#include "support/ProDOSSnapshot.h"
#include "support/TestData.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using testsupport::MemoryDevice;

namespace {

std::string checkOutput(const std::string& path, int* status) {
    char* text = nullptr;
    size_t length = 0;
    std::FILE* out = open_memstream(&text, &length);
    *status = ProDOS::Check::Image(path.c_str(), out);
    std::fclose(out);
    std::string s(text, length);
    std::free(text);
    return s;
}

void put16(std::vector<uint8_t>& image, size_t at, unsigned v) {
    image.at(at) = static_cast<uint8_t>(v);
    image.at(at + 1) = static_cast<uint8_t>(v >> 8);
}

void markFree(std::vector<uint8_t>& image, unsigned block, bool free) {
    uint8_t& byte = image.at(6 * 512 + block / 8);
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (block % 8));
    byte = free ? byte | mask : byte & static_cast<uint8_t>(~mask);
}

// A volume with one of each kind of thing, and where the builder put them.
struct Sample {
    Sample() : b("Check", 280) {
        b.addFile("Seed", std::string(100, 'a'));
        b.addFile("Sapling", std::string(3000, 'b'));
        b.addFile("Dir/Inner", std::string(10, 'c'));
        Tools::ProDOSFile& f = b.addFile("Forked", std::string(700, 'd'));
        f.resource = std::vector<uint8_t>(600, 0xEE);
        image = b.build();
    }
    size_t entry(const std::string& path) { return b.placement(path).entryAddress; }
    unsigned key(const std::string& path) { return b.placement(path).keyPointer; }

    Tools::ProDOSBuilder b;
    std::vector<uint8_t> image;
};

// The seedling's entry copied to a free place of its directory under another name, as a move
// within it writes the new entry before it removes the old.
void copySeed(Sample& s) {
    size_t to = 2 * 512 + 4 + 6 * 0x27;
    std::copy_n(s.image.begin() + s.entry("Seed"), 0x27, s.image.begin() + to);
    s.image[to + 1] = 'Z';
    s.image[2 * 512 + 4 + 0x21] += 1;
}

struct Damage {
    const char* what;
    std::function<void(Sample&)> apply;
    bool sound;
    const char* finding; // a part of one finding
    size_t findings = 1; // with what follows from it (blocks it no longer owns, leaked)
};

TEST(ProDOSCheck, NamesEachKindOfDamage) {
    const Damage cases[] = {
        {"blocks_used", [](Sample& s) { s.image[s.entry("Sapling") + 0x13] = 9; }, false,
         "blocks_used 9, but it uses 7"},
        {"a used block marked free", [](Sample& s) { markFree(s.image, s.key("Seed"), true); },
         false, "is marked free"},
        {"a leaked block", [](Sample& s) { markFree(s.image, 200, false); }, true,
         "block 200 marked used"},
        {"two files share a block",
         [](Sample& s) { put16(s.image, s.entry("Seed") + 0x11, s.key("Dir/Inner")); }, false,
         "block 16 is used by /SEED and by /DIR/INNER", 2},
        {"a directory block that does not link back", [](Sample& s) { put16(s.image, 3 * 512, 5); },
         false, "links back to 5, not 2"},
        {"a directory chain that loops", [](Sample& s) { put16(s.image, 5 * 512 + 2, 2); }, false,
         "is used by the volume directory and by the volume directory"},
        {"a file count one too high", [](Sample& s) { s.image[2 * 512 + 4 + 0x21] += 1; }, true,
         "one above its 4 entries"},
        {"a file count far off", [](Sample& s) { s.image[2 * 512 + 4 + 0x21] = 9; }, false,
         "file count 9, but 4 active entries"},
        {"a name that breaks the rules", [](Sample& s) { s.image[s.entry("Seed") + 2] = '-'; },
         false, "name breaks the ProDOS rules"},
        {"case bits past the name",
         [](Sample& s) { put16(s.image, s.entry("Seed") + 0x1C, 0x8000 | 0x0400); }, false,
         "lower-case bits past the name's end"},
        {"a key pointer past the volume",
         [](Sample& s) { put16(s.image, s.entry("Seed") + 0x11, 5000); }, false,
         "key pointer 5000 is outside the volume", 2},
        {"a seedling longer than a block", [](Sample& s) { s.image[s.entry("Seed") + 0x16] = 3; },
         false, "past what storage type 1 reaches"},
        {"a subdirectory that points at another entry",
         [](Sample& s) { s.image[size_t(s.key("Dir")) * 512 + 4 + 0x25] += 1; }, false,
         "header points at entry"},
        {"a subdirectory header without its $75",
         [](Sample& s) { s.image[size_t(s.key("Dir")) * 512 + 4 + 0x10] = 0; }, false,
         "reserved header byte $00"},
        {"a storage type the check cannot follow",
         [](Sample& s) { s.image[s.entry("Seed")] = 0x44; }, false,
         "storage type $04 cannot be checked", 2},
        {"an entry whose header pointer is wrong",
         [](Sample& s) { put16(s.image, s.entry("Seed") + 0x25, 3); }, false,
         "is not the directory's key block 2"},
        {"a fork's blocks_used",
         [](Sample& s) { s.image[size_t(s.key("Forked")) * 512 + 256 + 3] = 7; }, false,
         "resource fork: blocks_used 7, but it uses 3"},
        {"a directory entry counting too few blocks",
         [](Sample& s) {
             s.image[s.entry("Dir") + 0x13] = 3;
             put16(s.image, s.entry("Dir") + 0x15, 3 * 512);
         },
         false, "blocks_used 3, but its chain holds 1"},
        {"a directory chain one longer than its entry",
         [](Sample& s) {
             s.image[s.entry("Dir") + 0x13] = 0;
             put16(s.image, s.entry("Dir") + 0x15, 0);
         },
         true, "one more than its entry says"},
        {"the bit map frees a block past the volume",
         [](Sample& s) { markFree(s.image, 300, true); }, false,
         "marks block 300 free, past the volume's end"},
        {"a volume longer than its device",
         [](Sample& s) { put16(s.image, 2 * 512 + 4 + 0x25, 400); }, false,
         "claims 400 blocks; the device holds 280"},
        {"an unfinished move",
         [](Sample& s) {
             copySeed(s);
             s.image[s.entry("Seed") + 0x1E] |= 0x10; // the old entry, marked as leaving
         },
         true, "names the same file as /SEED (an unfinished move)"},
        // Without the mark the pair is damage, whichever entry is intact.
        {"two entries of one file, neither marked", copySeed, false,
         "block 7 is used by /SEED and by /ZEED"},
        {"two entries of one file, both marked",
         [](Sample& s) {
             s.image[s.entry("Seed") + 0x1E] |= 0x10;
             copySeed(s);
         },
         false, "block 7 is used by /SEED and by /ZEED"},
    };
    {
        Sample clean;
        EXPECT_EQ(testsupport::prodosFindings(*MemoryDevice::Make(clean.image)), "");
    }
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.what);
        Sample s;
        d.apply(s);
        auto device = MemoryDevice::Make(s.image);
        ProDOS::CheckReport report = ProDOS::Check::Run(*device);
        EXPECT_EQ(report.sound(), d.sound);
        const std::string all = testsupport::prodosFindings(*device);
        EXPECT_NE(all.find(d.finding), std::string::npos) << all;
        EXPECT_EQ(report.findings.size(), d.findings) << all;
    }
}

// A file whose first data block is sparse is what two well-known writers left behind: a
// ProDOS DESTROY of it frees block 0. The check names it.
TEST(ProDOSCheck, SparseFirstBlocks) {
    Sample s;
    put16(s.image, size_t(s.key("Sapling")) * 512, 0);
    s.image[size_t(s.key("Sapling")) * 512 + 256] = 0;
    s.image[s.entry("Sapling") + 0x13] = 6;
    const std::string all = testsupport::prodosFindings(*MemoryDevice::Make(s.image));
    EXPECT_NE(all.find("the first data block is sparse"), std::string::npos) << all;
}

// The shared images: the sound ones pass (blocks that DOS.MASTER volumes hold are named as
// leaked, which is no problem), the damaged one is named for what is wrong with it.
TEST(ProDOSCheck, RealImages) {
    PELLIX_REQUIRE_TESTDATA();
    for (const testsupport::Json* e : testsupport::manifestEntries("fs", "prodos")) {
        const std::string image = (*e)["image"].asString();
        if (image.rfind("prodos/", 0) != 0)
            continue;
        SCOPED_TRACE(image);
        int status = -1;
        std::string out = checkOutput(testsupport::testDataPath(image), &status);
        const bool damaged = image == "prodos/sparse-first-block.po";
        EXPECT_EQ(status, damaged ? 1 : 0) << out;
        EXPECT_EQ(out.find("problem:") != std::string::npos, damaged) << out;
        if (damaged) {
            EXPECT_NE(out.find("/SPARSE (at 1067): the first data block is sparse"),
                      std::string::npos)
                << out;
        }
        EXPECT_NE(out.find(damaged ? ": NOT sound: " : ": sound: "), std::string::npos) << out;
    }
}

TEST(ProDOSCheck, AnImageThatDoesNotOpen) {
    testsupport::TempDir dir;
    int status = -1;
    std::string out = checkOutput(dir.file("missing.po"), &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("cannot be opened"), std::string::npos) << out;
}

} // namespace
