// The volume check on the shared real images and on volumes the builder damages one byte at a
// time: each kind of damage is named, and nothing else is.

#include "Device/BlockDevice.h"
#include "Device/PartitionTable.h"
#include "ProDOS/Check.h"
#include "support/Checkers.h"
#include "support/MemoryDevice.h"
#include "support/ProDOSSnapshot.h"
#include "support/TestData.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using testsupport::MemoryDevice;

namespace {

// Runs the check with its report going to memory, and returns the text along with the status.
std::string checkOutput(const std::string& path, int* status) {
    char* text = nullptr;
    size_t length = 0;
    std::FILE* out = open_memstream(&text, &length);
    *status = ProDOS::Check::Image(path.c_str(), out);
    // The buffer pointer and length are valid only after a flush or close, so the stream is closed
    // before they are read.
    std::fclose(out);
    std::string s(text, length);
    // open_memstream allocates the buffer with malloc and leaves it to the caller to free.
    std::free(text);
    return s;
}

// Stores the low byte first, as ProDOS does: 5000 becomes 88 13 in hex. at() throws if a case aims
// outside the image.
void put16(std::vector<uint8_t>& image, size_t at, unsigned v) {
    image.at(at) = static_cast<uint8_t>(v);
    image.at(at + 1) = static_cast<uint8_t>(v >> 8);
}

// The bit map is in block 6, a set bit means free, and the highest bit of a byte stands for the
// lowest block. Block 300 is byte 37, mask 0x08.
void markFree(std::vector<uint8_t>& image, unsigned block, bool free) {
    uint8_t& byte = image.at(6 * 512 + block / 8);
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (block % 8));
    byte = free ? byte | mask : byte & static_cast<uint8_t>(~mask);
}

// A volume with one of each kind of thing, and where the builder put them.
struct Sample {
    // The order and sizes here fix block numbers that the cases name. Blocks 0 to 6 are the
    // system's, Seed takes 7, Sapling 8 to 14 (six data blocks and an index), Dir 15 and Inner 16.
    // Adding Dir/Inner also makes Dir, so the volume directory has four entries.
    Sample() : b("Check", 280) {
        b.addFile("Seed", std::string(100, 'a'));
        b.addFile("Sapling", std::string(3000, 'b'));
        b.addFile("Dir/Inner", std::string(10, 'c'));
        Tools::ProDOSFile& f = b.addFile("Forked", std::string(700, 'd'));
        f.resource = std::vector<uint8_t>(600, 0xEE);
        image = b.build();
    }
    // Gives a byte offset into the image, whereas key gives a block number that must be multiplied
    // by 512 before use.
    size_t entry(const std::string& path) { return b.placement(path).entryAddress; }
    unsigned key(const std::string& path) { return b.placement(path).keyPointer; }

    // Kept after the build because the cases look up placements while they damage the image.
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
    // A finding does not always make a volume unsound: a leaked block or a file count one too high
    // is reported while the volume still passes.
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
        // Shapes real writers make, which readers and the writer handle: warnings.
        {"a seedling longer than a block", [](Sample& s) { s.image[s.entry("Seed") + 0x16] = 3; },
         true, "past what storage type 1 reaches"},
        {"a subdirectory that points at another entry",
         [](Sample& s) { s.image[size_t(s.key("Dir")) * 512 + 4 + 0x25] += 1; }, false,
         "header points at entry"},
        {"a subdirectory header without its $75",
         [](Sample& s) { s.image[size_t(s.key("Dir")) * 512 + 4 + 0x10] = 0; }, true,
         "reserved header byte $00"},
        {"a subdirectory header that names it otherwise",
         [](Sample& s) { s.image[size_t(s.key("Dir")) * 512 + 4 + 1] = 'E'; }, true,
         "directory /DIR: its header names it EIR"},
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
         [](Sample& s) { markFree(s.image, 300, true); }, true,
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

// The sapling's first data block made a hole: given back, and no longer counted.
void sparseFirst(Sample& s) {
    const size_t index = size_t(s.key("Sapling")) * 512;
    const unsigned first = s.image[index] | s.image[index + 256] << 8;
    s.image[index] = s.image[index + 256] = 0;
    s.image[s.entry("Sapling") + 0x13] -= 1;
    markFree(s.image, first, true);
}

// A file whose first data block is sparse is what two well-known writers left behind: the
// check names it, as a warning.
TEST(ProDOSCheck, SparseFirstBlocks) {
    Sample s;
    sparseFirst(s);
    auto device = MemoryDevice::Make(s.image);
    EXPECT_TRUE(ProDOS::Check::Run(*device).sound());
    const std::string all = testsupport::prodosFindings(*device);
    EXPECT_NE(all.find("the first data block is sparse"), std::string::npos) << all;
}

// The verdict on each shape, as the independent check gives it: problems are what can lose or
// corrupt data, the rest warnings.
TEST(ProDOSCheck, VerdictsTable) {
    const struct {
        const char* what;
        std::function<void(Sample&)> apply;
        bool sound;
    } cases[] = {
        {"nothing odd", [](Sample&) {}, true},
        {"an end of file past what a seedling reaches",
         [](Sample& s) {
             for (unsigned i = 0; i < 3; ++i)
                 s.image[s.entry("Seed") + 0x15 + i] = 0xFF;
         },
         true},
        {"a sparse first data block", sparseFirst, true},
        {"a leaked block", [](Sample& s) { markFree(s.image, 200, false); }, true},
        {"a subdirectory header that names it otherwise",
         [](Sample& s) { s.image[size_t(s.key("Dir")) * 512 + 4 + 1] = 'E'; }, true},
        {"a block owned twice",
         [](Sample& s) { put16(s.image, s.entry("Seed") + 0x11, s.key("Dir/Inner")); }, false},
        {"an index pointer outside the volume",
         [](Sample& s) { s.image[size_t(s.key("Sapling")) * 512 + 256 + 1] = 0x40; }, false},
        {"a directory chain that loops", [](Sample& s) { put16(s.image, 5 * 512 + 2, 2); }, false},
        {"a used block marked free", [](Sample& s) { markFree(s.image, s.key("Seed"), true); },
         false},
        {"a wrong blocks_used", [](Sample& s) { s.image[s.entry("Sapling") + 0x13] = 9; }, false},
        {"a file count far off", [](Sample& s) { s.image[2 * 512 + 4 + 0x21] = 9; }, false},
    };
    const bool independent = !testsupport::sharedTool("prodoscheck.py").empty();
    testsupport::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sample s;
        c.apply(s);
        auto device = MemoryDevice::Make(s.image);
        EXPECT_EQ(ProDOS::Check::Run(*device).sound(), c.sound)
            << testsupport::prodosFindings(*device);
        if (!independent)
            continue;
        const std::string path = dir.file("case.po");
        testsupport::writeFile(path, s.image.data(), s.image.size());
        const testsupport::Json report = testsupport::prodosCheck(path, "po");
        ASSERT_FALSE(report.isNull());
        EXPECT_EQ(report["consistent"].asBool(), c.sound);
    }
    if (!independent)
        GTEST_SKIP() << "independent checkers not found (../shared/tools, python3): verdicts "
                        "checked against this table only";
}

// The image of one partition, in a file of its own, for the independent check.
void savePartition(Device::BlockDevice& volume, const std::string& path) {
    std::vector<uint8_t> bytes(size_t(volume.blocks()) * 512);
    for (unsigned b = 0; b < volume.blocks(); ++b)
        volume.read(b, bytes.data() + size_t(b) * 512);
    testsupport::writeFile(path, bytes.data(), bytes.size());
}

// Every shared ProDOS volume, whole or a partition of a partitioned image: `pellix --check`
// and the independent check give the same verdict, and the check of a partitioned image goes
// through each of its ProDOS partitions.
TEST(ProDOSCheck, VerdictsAgreeWithTheIndependentCheckOnEveryRealVolume) {
    PELLIX_REQUIRE_TESTDATA();
    PELLIX_REQUIRE_CHECKERS();
    testsupport::TempDir dir;
    unsigned volumes = 0, partitions = 0;
    for (const testsupport::Json* e : testsupport::manifestEntries("fs", "other")) {
        const std::string image = (*e)["image"].asString();
        const std::string path = testsupport::testDataPath(image);
        std::shared_ptr<Device::BlockDevice> device;
        try {
            device = Device::BlockDevice::Open(path.c_str(), File::ReadOnly,
                                               Device::BlockDevice::ImageType(path.c_str(), 0));
        } catch (const std::exception&) {
            continue;
        }
        if (!device)
            continue;
        const Device::PartitionLayout layout = Device::PartitionTable::Read(*device);
        std::string wanted;
        for (const Device::Partition& p : layout.partitions) {
            const bool prodos =
                std::any_of(p.findings.begin(), p.findings.end(),
                            [](const auto& f) { return f.fs == Device::FileSystem::ProDOS; });
            if (!prodos)
                continue;
            SCOPED_TRACE(image + " partition " + std::to_string(p.number));
            auto volume = Device::PartitionTable::Open(device, p);
            ASSERT_TRUE(volume);
            const std::string part = dir.file("partition.po");
            savePartition(*volume, part);
            const testsupport::Json report = testsupport::prodosCheck(part, "po");
            ASSERT_FALSE(report.isNull());
            const bool sound = ProDOS::Check::Run(*volume).sound();
            EXPECT_EQ(sound, report["consistent"].asBool()) << testsupport::prodosFindings(*volume);
            wanted += ": " + std::string(sound ? "sound" : "NOT sound");
            ++partitions;
        }
        if (wanted.empty())
            continue;
        int status = -1;
        const std::string out = checkOutput(path, &status);
        std::string verdicts;
        for (size_t at = out.find(" partition "); at != std::string::npos;
             at = out.find(" partition ", at + 1)) {
            const size_t line = out.find('\n', at);
            const std::string text = out.substr(at, line - at);
            if (text.find(": sound: ") != std::string::npos)
                verdicts += ": sound";
            else if (text.find(": NOT sound: ") != std::string::npos)
                verdicts += ": NOT sound";
        }
        EXPECT_EQ(verdicts, wanted) << out;
    }
    for (const testsupport::Json* e : testsupport::manifestEntries("fs", "prodos")) {
        const std::string image = (*e)["image"].asString();
        SCOPED_TRACE(image);
        const std::string path = testsupport::testDataPath(image);
        const testsupport::Json report =
            testsupport::prodosCheck(path, (*e)["container"].asString());
        ASSERT_FALSE(report.isNull());
        int status = -1;
        const std::string out = checkOutput(path, &status);
        EXPECT_EQ(status == 0, report["consistent"].asBool()) << out;
        EXPECT_EQ(out.find("problem:") == std::string::npos, status == 0) << out;
        ++volumes;
    }
    EXPECT_GT(volumes, 10u);
    EXPECT_GT(partitions, 0u);
}

// The file is never created in the new directory. Its status is 1, the same as for a damaged
// volume, so the text is what tells the two apart.
TEST(ProDOSCheck, AnImageThatDoesNotOpen) {
    testsupport::TempDir dir;
    int status = -1;
    std::string out = checkOutput(dir.file("missing.po"), &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("cannot be opened"), std::string::npos) << out;
}

} // namespace
