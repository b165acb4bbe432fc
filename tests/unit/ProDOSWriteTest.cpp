// The ProDOS change engine on builder volumes in memory: every change ends with the volume
// check finding nothing at all and a fresh reader seeing what the change should have left.

#include "Pellix/Exception.h"
#include "ProDOS/Check.h"
#include "ProDOS/DateTime.h"
#include "ProDOS/Disk.h"
#include "ProDOS/VolumeWriter.h"
#include "support/FaultyDevice.h"
#include "support/MemoryDevice.h"
#include "support/Patterns.h"
#include "support/ProDOSSnapshot.h"
#include "support/Thrown.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

using ProDOS::EntryInfo;
using ProDOS::NewEntry;
using ProDOS::VolumeWriter;
using testsupport::errnoOf;
using testsupport::MemoryDevice;
using testsupport::pattern;
using Tools::ProDOSBuilder;

namespace {

constexpr unsigned kRoot = VolumeWriter::kVolumeDirectory;

// A writable builder volume in memory.
struct Volume {
    explicit Volume(ProDOSBuilder& b)
        : device(MemoryDevice::Make(b.build(), false)),
          writer(std::make_unique<VolumeWriter>(device)) {}
    explicit Volume(unsigned blocks = 1600) : Volume(*builder(blocks)) {}

    static std::unique_ptr<ProDOSBuilder> builder(unsigned blocks) {
        return std::make_unique<ProDOSBuilder>("Test", blocks);
    }

    std::vector<uint8_t> read(const EntryInfo& e, unsigned fork = 0) {
        EntryInfo now = writer->stat(e.address);
        std::vector<uint8_t> out(fork ? now.resourceEof : now.dataEof);
        EXPECT_EQ(writer->read(e.address, fork, 0, out.data(), out.size()), out.size());
        return out;
    }
    size_t write(const EntryInfo& e, uint64_t offset, const std::vector<uint8_t>& bytes,
                 unsigned fork = 0) {
        return writer->write(e.address, fork, offset, bytes.data(), bytes.size());
    }
    // Fills the volume until `free` blocks are left: a file grown a block at a time while that
    // cannot overshoot (a block more may cost a new index block, and one more while it is
    // written), then empty files of one block each.
    void fillTo(unsigned free) {
        EntryInfo fill = writer->create(kRoot, "Fill", {});
        uint64_t end = 0;
        for (unsigned i = 0; writer->freeBlocks() > free;) {
            if (writer->freeBlocks() - free >= 3) {
                write(fill, end, pattern(512));
                end += 512;
            } else {
                writer->create(kRoot, "Last" + std::to_string(i++), {});
            }
        }
        ASSERT_EQ(writer->freeBlocks(), free);
    }
    // The check finds nothing, not even a leaked block.
    void expectClean() {
        EXPECT_EQ(testsupport::prodosFindings(*device), "");
        EXPECT_EQ(ProDOS::Check::Run(*device).freeBlocks, writer->freeBlocks());
    }
    std::map<std::string, testsupport::ProDOSFileImage> snapshot() {
        return testsupport::prodosSnapshot(device);
    }

    std::shared_ptr<MemoryDevice> device;
    std::unique_ptr<VolumeWriter> writer;
};

struct Size {
    uint64_t size;
    unsigned storageType;
    unsigned blocksUsed;
};

// Written from empty in one call: the storage level and blocks_used ProDOS gives each size.
TEST(ProDOSWrite, EverySizeBoundary) {
    const Size sizes[] = {
        {0, 1, 1},        {1, 1, 1},        {511, 1, 1},
        {512, 1, 1},      {513, 2, 3},      {131071, 2, 257},
        {131072, 2, 257}, {131073, 3, 260}, {0xFFFFFF, 3, 32768 + 128 + 1},
    };
    for (const Size& s : sizes) {
        SCOPED_TRACE(s.size);
        auto b = Volume::builder(s.size > 1000000 ? 65535 : 1600);
        Volume v(*b);
        EntryInfo f = v.writer->create(kRoot, "File", {});
        std::vector<uint8_t> data = pattern(static_cast<size_t>(s.size));
        if (!data.empty()) {
            EXPECT_EQ(v.write(f, 0, data), data.size());
        }
        EntryInfo now = v.writer->stat(f.address);
        EXPECT_EQ(now.storageType, s.storageType);
        EXPECT_EQ(now.blocksUsed, s.blocksUsed);
        EXPECT_EQ(now.dataEof, s.size);
        v.expectClean();
        EXPECT_EQ(v.snapshot()["FILE"].data, data);
    }
}

TEST(ProDOSWrite, PastSixteenMebibytesIsRefusedAndChangesNothing) {
    Volume v;
    EntryInfo f = v.writer->create(kRoot, "Big", {});
    v.write(f, 0, pattern(1000));
    const std::vector<uint8_t> before = v.device->bytes();
    EXPECT_EQ(errnoOf([&] { v.write(f, 0xFFFFFF, {1}); }), EFBIG);
    EXPECT_EQ(errnoOf([&] { v.write(f, 0xFFFF00, std::vector<uint8_t>(0x100, 1)); }), EFBIG);
    EXPECT_EQ(errnoOf([&] { v.writer->truncate(f.address, 0, 0x1000000); }), EFBIG);
    EXPECT_EQ(v.device->bytes(), before);
    // The last byte a fork can hold is written sparsely: three blocks hold it.
    EXPECT_EQ(v.write(f, 0xFFFFFE, {7}), 1u);
    EntryInfo now = v.writer->stat(f.address);
    EXPECT_EQ(now.dataEof, 0xFFFFFFu);
    EXPECT_EQ(now.blocksUsed, 1u + 2 + 1 + 1 + 1); // master, 2 index, data 0 and 1, last
    v.expectClean();
}

TEST(ProDOSWrite, SparseWritesPastTheEndKeepTheFirstBlock) {
    Volume v;
    EntryInfo f = v.writer->create(kRoot, "Sparse", {});
    // Far past the end of an empty file: block 0 is allocated, the blocks between are not.
    EXPECT_EQ(v.write(f, 5000, pattern(10)), 10u);
    EntryInfo now = v.writer->stat(f.address);
    EXPECT_EQ(now.storageType, 2u);
    EXPECT_EQ(now.blocksUsed, 3u); // index, block 0, block 9
    std::vector<uint8_t> expected(5010, 0);
    std::copy_n(pattern(10).begin(), 10, expected.begin() + 5000);
    EXPECT_EQ(v.snapshot()["SPARSE"].data, expected);
    // A tree with a gap of whole index blocks: only the index blocks that hold data exist.
    EXPECT_EQ(v.write(f, 600000, pattern(600)), 600u);
    now = v.writer->stat(f.address);
    EXPECT_EQ(now.storageType, 3u);
    EXPECT_EQ(now.blocksUsed, 1u + 2 + 2 + 3); // master, 2 index, blocks 0, 9, three at the end
    v.expectClean();
    // Filling a hole in the middle.
    EXPECT_EQ(v.write(f, 1024, pattern(512, 3)), 512u);
    std::copy_n(pattern(512, 3).begin(), 512, expected.begin() + 1024);
    expected.resize(600600, 0);
    std::copy_n(pattern(600).begin(), 600, expected.begin() + 600000);
    EXPECT_EQ(v.snapshot()["SPARSE"].data, expected);
    v.expectClean();
}

TEST(ProDOSWrite, ShrinkingATreeToASeedlingFreesEverythingPastTheEnd) {
    Volume v;
    const unsigned empty = v.writer->freeBlocks();
    EntryInfo f = v.writer->create(kRoot, "Tree", {});
    std::vector<uint8_t> data = pattern(300000);
    v.write(f, 0, data);
    v.writer->truncate(f.address, 0, 100);
    EntryInfo now = v.writer->stat(f.address);
    EXPECT_EQ(now.storageType, 1u);
    EXPECT_EQ(now.blocksUsed, 1u);
    EXPECT_EQ(v.writer->freeBlocks(), empty - 1);
    v.expectClean();
    // Grown again, the bytes past the old end read as zeros, by write and by truncate.
    v.writer->truncate(f.address, 0, 2000);
    std::vector<uint8_t> expected(data.begin(), data.begin() + 100);
    expected.resize(2000, 0);
    EXPECT_EQ(v.read(f), expected);
    v.writer->truncate(f.address, 0, 50);
    v.write(f, 700, {9});
    expected.assign(data.begin(), data.begin() + 50);
    expected.resize(701, 0);
    expected[700] = 9;
    EXPECT_EQ(v.snapshot()["TREE"].data, expected);
    v.expectClean();
    // Between the levels: a tree cut to a sapling, a sapling to a seedling.
    v.write(f, 0, data);
    v.writer->truncate(f.address, 0, 131072);
    EXPECT_EQ(v.writer->stat(f.address).storageType, 2u);
    EXPECT_EQ(v.writer->stat(f.address).blocksUsed, 257u);
    v.writer->truncate(f.address, 0, 512);
    EXPECT_EQ(v.writer->stat(f.address).storageType, 1u);
    v.writer->truncate(f.address, 0, 0);
    EXPECT_EQ(v.writer->freeBlocks(), empty - 1);
    v.expectClean();
}

// Cutting a file down on a full volume needs no free block: a tree cut to a tree or a sapling,
// a sapling to a sapling, a cut of one block, and a resource fork, whose owner needs a new key.
TEST(ProDOSWrite, ShrinkingSucceedsOnAFullVolume) {
    const struct {
        size_t from, to;
        unsigned fork;
    } cases[] = {
        {400000, 300000, 0},       {400000, 140000, 0},       {400000, 131072, 0},
        {400000, 5000, 0},         {400000, 400000 - 512, 0}, {100000, 60000, 0},
        {100000, 100000 - 512, 0}, {300000, 200000, 1},       {100000, 600, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to) +
                     (c.fork ? " (resource fork)" : ""));
        auto b = Volume::builder(1600);
        Volume v(*b);
        EntryInfo f = v.writer->create(kRoot, "Big", {});
        if (c.fork)
            v.writer->addResourceFork(f.address);
        const std::vector<uint8_t> data = pattern(c.from);
        v.write(f, 0, data, c.fork);
        v.fillTo(0);

        v.writer->truncate(f.address, c.fork, c.to);
        EXPECT_EQ(v.read(f, c.fork), std::vector<uint8_t>(data.begin(), data.begin() + c.to));
        EXPECT_EQ(testsupport::prodosFindings(*v.device), "");
        EXPECT_EQ(ProDOS::Check::Run(*v.device).freeBlocks, v.writer->freeBlocks());
        // Grown again, the bytes past the cut read as zeros.
        v.writer->truncate(f.address, c.fork, c.to + 512 <= c.from ? c.to + 512 : c.to);
        std::vector<uint8_t> longer(data.begin(), data.begin() + c.to);
        longer.resize(c.to + 512 <= c.from ? c.to + 512 : c.to, 0);
        EXPECT_EQ(v.read(f, c.fork), longer);
        EXPECT_EQ(testsupport::prodosFindings(*v.device), "");
    }
}

TEST(ProDOSWrite, SubdirectoriesGrowABlockAtATime) {
    Volume v;
    EntryInfo dir = v.writer->mkdir(kRoot, "Dir", {});
    EXPECT_EQ(dir.blocksUsed, 1u);
    v.expectClean();
    // The header takes the first place: 12, 25 and 38 entries fill one, two and three blocks.
    for (unsigned i = 1; i <= 40; ++i) {
        v.writer->create(dir.keyPointer, "F" + std::to_string(i), {});
        const unsigned expected = i <= 12 ? 1 : i <= 25 ? 2 : i <= 38 ? 3 : 4;
        EntryInfo now = v.writer->stat(dir.address);
        ASSERT_EQ(now.blocksUsed, expected) << i;
        EXPECT_EQ(now.dataEof, expected * 512);
        if (i == 13 || i == 26 || i == 39 || i == 40)
            v.expectClean();
    }
    EXPECT_EQ(v.writer->list(dir.keyPointer).size(), 40u);
    // Removing every entry leaves the blocks with the directory, which is then empty.
    for (unsigned i = 1; i <= 40; ++i)
        v.writer->unlink(dir.keyPointer, "f" + std::to_string(i));
    v.expectClean();
    v.writer->rmdir(kRoot, "DIR");
    v.expectClean();
}

TEST(ProDOSWrite, TheVolumeDirectoryCannotGrow) {
    Volume v;
    for (unsigned i = 0; i < 51; ++i)
        v.writer->create(kRoot, "F" + std::to_string(i), {});
    const std::vector<uint8_t> before = v.device->bytes();
    EXPECT_EQ(errnoOf([&] { v.writer->create(kRoot, "ONE.MORE", {}); }), ENOSPC);
    EXPECT_EQ(errnoOf([&] { v.writer->mkdir(kRoot, "ONE.MORE", {}); }), ENOSPC);
    EXPECT_EQ(v.device->bytes(), before);
    v.expectClean();
}

TEST(ProDOSWrite, AFullVolumeTakesAWriteWholeOrRefusesIt) {
    auto b = Volume::builder(64);
    Volume v(*b);
    EntryInfo f = v.writer->create(kRoot, "Fill", {});
    const unsigned free = v.writer->freeBlocks();
    // One byte more than the free blocks hold beside the index: refused, nothing written.
    const std::vector<uint8_t> before = v.device->bytes();
    EXPECT_EQ(errnoOf([&] { v.write(f, 0, pattern(size_t(free) * 512 + 1)); }), ENOSPC);
    EXPECT_EQ(v.device->bytes(), before);
    EXPECT_EQ(v.writer->freeBlocks(), free);
    // Every free block but the index: taken whole.
    std::vector<uint8_t> data = pattern(size_t(free) * 512);
    EXPECT_EQ(v.write(f, 0, data), data.size());
    EXPECT_EQ(v.writer->freeBlocks(), 0u);
    v.expectClean();
    EXPECT_EQ(v.snapshot()["FILL"].data, data);
    EXPECT_EQ(errnoOf([&] { v.write(f, data.size(), {1}); }), ENOSPC);
    EXPECT_EQ(errnoOf([&] { v.writer->create(kRoot, "More", {}); }), ENOSPC);
    // Overwriting what the file has needs no block.
    EXPECT_EQ(v.write(f, 10, pattern(100, 5)), 100u);
    // Nor does cutting it to nothing.
    v.writer->truncate(f.address, 0, 0);
    EXPECT_EQ(v.writer->freeBlocks(), free);
    v.expectClean();
}

// On a nearly full volume, whatever the free blocks, a write either lands whole or fails with
// ENOSPC leaving every byte a reader sees as it was: across holes and blocks the file has, past
// its end, and across a storage level.
TEST(ProDOSWrite, AWriteIsWholeOrNothingForEveryFreeCount) {
    struct Case {
        const char* what;
        uint64_t offset;
        size_t size;
    };
    const Case cases[] = {
        {"over holes and the blocks between them", 100, 9 * 512},
        {"into one hole", 3 * 512 + 7, 200},
        {"past the end", 12 * 512 - 5, 4 * 512},
        {"a sapling grown into a tree", 250 * 512, 20000},
    };
    for (const Case& c : cases) {
        for (unsigned free = 0; free <= 8; ++free) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(free) + " blocks free");
            auto b = Volume::builder(100);
            Volume v(*b);
            // A sapling with blocks 0, 2, 5 and 11 and holes between.
            EntryInfo f = v.writer->create(kRoot, "Holes", {});
            std::vector<uint8_t> model(12 * 512, 0);
            for (unsigned block : {0u, 2u, 5u, 11u}) {
                const std::vector<uint8_t> bytes = pattern(512, block + 1);
                v.write(f, block * 512, bytes);
                std::copy(bytes.begin(), bytes.end(), model.begin() + block * 512);
            }
            v.fillTo(free);
            ASSERT_EQ(v.writer->freeBlocks(), free);
            const std::vector<uint8_t> bytes = pattern(c.size, 99);
            try {
                EXPECT_EQ(v.write(f, c.offset, bytes), bytes.size());
                model.resize(std::max<size_t>(model.size(), c.offset + c.size), 0);
                std::copy(bytes.begin(), bytes.end(), model.begin() + c.offset);
            } catch (const Pellix::Exception& e) {
                EXPECT_EQ(e.error(), ENOSPC) << e.what();
            }
            EXPECT_EQ(v.read(f), model);
            EXPECT_EQ(testsupport::prodosFindings(*v.device), "");
            // Enough room always takes it.
            if (free == 8) {
                EXPECT_EQ(v.writer->stat(f.address).dataEof, model.size());
            }
        }
    }
}

TEST(ProDOSWrite, RenamesInPlaceAcrossDirectoriesAndOntoExistingNames) {
    ProDOSBuilder b("Test", 1600);
    b.addFile("A/Keep", pattern(3000));
    b.addFile("A/Sub/Deep", pattern(700, 2));
    b.addFile("Other", pattern(100, 3));
    b.addDirectory("B");
    Volume v(b);
    const unsigned a = v.writer->lookup(kRoot, "A")->keyPointer;
    const unsigned bkey = v.writer->lookup(kRoot, "B")->keyPointer;

    // A change of letter case only.
    EntryInfo renamed = v.writer->rename(kRoot, "OTHER", kRoot, "other");
    EXPECT_EQ(renamed.name, "other");
    EXPECT_EQ(v.writer->lookup(kRoot, "Other")->name, "other");
    v.expectClean();

    // A subdirectory moved into another: its header follows.
    EntryInfo moved = v.writer->rename(a, "Sub", bkey, "Moved");
    EXPECT_EQ(moved.directory, bkey);
    v.expectClean();
    auto snap = v.snapshot();
    EXPECT_EQ(snap["B/MOVED/DEEP"].data, pattern(700, 2));
    EXPECT_EQ(snap.count("A/SUB"), 0u);

    // Into itself, or below itself.
    EXPECT_EQ(errnoOf([&] { v.writer->rename(bkey, "Moved", moved.keyPointer, "X"); }), EINVAL);
    EXPECT_EQ(errnoOf([&] { v.writer->rename(kRoot, "B", moved.keyPointer, "X"); }), EINVAL);
    EXPECT_EQ(errnoOf([&] { v.writer->rename(kRoot, "B", bkey, "X"); }), EINVAL);

    // Onto an existing file: it is replaced and its blocks freed.
    const unsigned free = v.writer->freeBlocks();
    v.writer->rename(kRoot, "other", a, "KEEP");
    EXPECT_EQ(v.writer->freeBlocks(), free + 7); // the 3000-byte sapling's index and 6 blocks
    v.expectClean();
    snap = v.snapshot();
    EXPECT_EQ(snap["A/KEEP"].data, pattern(100, 3));
    EXPECT_EQ(snap.count("OTHER"), 0u);

    // A directory onto an empty directory, never onto a file or a full one.
    v.writer->mkdir(kRoot, "Empty", {});
    EXPECT_EQ(errnoOf([&] { v.writer->rename(bkey, "Moved", a, "Keep"); }), ENOTDIR);
    EXPECT_EQ(errnoOf([&] { v.writer->rename(a, "Keep", kRoot, "B"); }), EISDIR);
    EXPECT_EQ(errnoOf([&] { v.writer->rename(kRoot, "Empty", kRoot, "B"); }), ENOTEMPTY);
    v.writer->rename(bkey, "Moved", kRoot, "Empty");
    v.expectClean();
    EXPECT_EQ(v.snapshot()["EMPTY/DEEP"].data, pattern(700, 2));
    EXPECT_EQ(errnoOf([&] { v.writer->rename(kRoot, "Nothing", kRoot, "X"); }), ENOENT);
}

ProDOS::Metadata types(unsigned fileType, unsigned auxType) {
    ProDOS::Metadata m;
    m.fileType = fileType;
    m.auxType = auxType;
    return m;
}

// A rename that also gives new types writes them in the entry that carries the new name: in
// place that is one write, so no stop can leave the new name with the old types; types that
// would be refused refuse the rename before anything is written, even where the rename would
// first have grown the directory it goes to.
TEST(ProDOSWrite, ARenameCarriesNewTypesInTheEntryItWrites) {
    ProDOSBuilder b("Test", 1600);
    b.addFile("A", pattern(3000)).fileType = 0x04;
    b.addFile("B", pattern(700, 2));
    b.addFile("Taken", pattern(100, 3));
    b.addDirectory("Sub");
    for (int i = 0; i < 12; ++i) // the key block's slots, all taken: a new entry grows it
        b.addFile("Full/F" + std::to_string(i), pattern(10, 4));
    auto memory = MemoryDevice::Make(b.build(), false);
    auto counter =
        std::make_shared<testsupport::FaultyDevice>(memory, testsupport::FaultyDevice::FailFrom, 0);
    VolumeWriter w(counter);
    ASSERT_TRUE(w.writable());
    const unsigned sub = w.lookup(kRoot, "Sub")->keyPointer;
    const unsigned full = w.lookup(kRoot, "Full")->keyPointer;

    const struct {
        const char* what;
        unsigned from, to;
        const char *name, *newName, *path;
        unsigned fileType, auxType;
        std::vector<uint8_t> data;
        unsigned writes; // 0: not counted
    } cases[] = {
        {"in place", kRoot, kRoot, "A", "A", "A", 0x06, 0x2000, pattern(3000), 1},
        {"a new name", kRoot, kRoot, "A", "Renamed", "RENAMED", 0xC8, 0x0001, pattern(3000), 1},
        {"into another directory", kRoot, sub, "Renamed", "Moved", "SUB/MOVED", 0xFF, 0x0800,
         pattern(3000), 0},
        {"into a full one", sub, full, "Moved", "Grown", "FULL/GROWN", 0x04, 0x0002, pattern(3000),
         0},
        {"onto another file", kRoot, kRoot, "B", "Taken", "TAKEN", 0xB3, 0xDB07, pattern(700, 2),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned before = counter->writes();
        const EntryInfo moved =
            w.rename(c.from, c.name, c.to, c.newName, nullptr, types(c.fileType, c.auxType));
        if (c.writes) {
            EXPECT_EQ(counter->writes() - before, c.writes);
        }
        EXPECT_EQ(moved.fileType, c.fileType);
        EXPECT_EQ(moved.auxType, c.auxType);
        EXPECT_EQ(testsupport::prodosFindings(*memory), "");
        auto snap = testsupport::prodosSnapshot(memory);
        ASSERT_EQ(snap.count(c.path), 1u);
        EXPECT_EQ(snap[c.path].fileType, c.fileType);
        EXPECT_EQ(snap[c.path].auxType, c.auxType);
        EXPECT_EQ(snap[c.path].data, c.data);
    }

    ProDOS::Metadata tooLarge;
    tooLarge.auxType = 0x10000;
    const struct {
        const char* what;
        unsigned from, to;
        const char *name, *newName;
        ProDOS::Metadata changes;
    } refused[] = {
        {"a directory given a file type", kRoot, kRoot, "Sub", "Other", types(0x04, 0)},
        {"a file type past a byte", kRoot, kRoot, "Taken", "Other", types(0x100, 0)},
        {"an aux type past two bytes, in place", kRoot, kRoot, "Taken", "Taken", tooLarge},
        {"an aux type past two bytes, into a full directory", kRoot, full, "Taken", "Other",
         tooLarge},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        const std::vector<uint8_t> before = memory->bytes();
        const unsigned writes = counter->writes();
        EXPECT_EQ(errnoOf([&] { w.rename(r.from, r.name, r.to, r.newName, nullptr, r.changes); }),
                  EINVAL);
        EXPECT_EQ(counter->writes(), writes);
        EXPECT_EQ(memory->bytes(), before);
    }
    // The full directory is still full: the refused rename did not grow it.
    EXPECT_EQ(w.lookup(kRoot, "Full")->blocksUsed, 2u);
}

// Reads, writes and stats find an entry through where it was found last, lookups through the
// names kept of each directory. After every kind of change, each address ever handed out names
// what a writer opened afresh (which walks every directory) finds there, the same entry or
// nothing, and each name looked up in each directory finds what it finds.
TEST(ProDOSWrite, KeptLocationsFollowEveryChange) {
    ProDOSBuilder b("Test", 1600);
    for (int i = 0; i < 20; ++i)
        b.addFile("Sub/F" + std::to_string(i), pattern(100 + i * 40, i));
    b.addFile("Sub/Gone/Last", pattern(10));
    b.addDirectory("Other");
    Volume v(b);
    const unsigned sub = v.writer->lookup(kRoot, "Sub")->keyPointer;
    const unsigned other = v.writer->lookup(kRoot, "Other")->keyPointer;
    std::set<unsigned> seen;
    auto address = [&](unsigned directory, const std::string& name) {
        const std::optional<EntryInfo> e = v.writer->lookup(directory, name);
        EXPECT_TRUE(e) << name;
        if (e)
            seen.insert(e->address);
        return e ? e->address : 0;
    };
    auto describe = [](VolumeWriter& w, unsigned at) {
        try {
            const EntryInfo e = w.stat(at);
            return e.name + " in " + std::to_string(e.directory) + " type " +
                   std::to_string(e.fileType) + "/" + std::to_string(e.auxType) + " key " +
                   std::to_string(e.keyPointer) + " eof " + std::to_string(e.dataEof) + "/" +
                   std::to_string(e.resourceEof);
        } catch (const Pellix::Exception& e) {
            return "errno " + std::to_string(e.error());
        }
    };
    auto lookedUp = [&](VolumeWriter& w, unsigned directory, const std::string& name) {
        try {
            const std::optional<EntryInfo> e = w.lookup(directory, name);
            return e ? std::to_string(e->address) + ": " + describe(w, e->address)
                     : std::string("none");
        } catch (const Pellix::Exception& e) {
            return "errno " + std::to_string(e.error());
        }
    };
    std::vector<unsigned> directories = {kRoot, sub, other};
    std::vector<std::string> names = {"Sub",   "Other", "Again", "Gone", "Last",
                                      "Three", "three", "F4b",   "New",  "NEW",
                                      "A0",    "A2",    "G0",    "G13",  "Nothing"};
    for (int i = 0; i < 20; ++i) {
        address(sub, "F" + std::to_string(i));
        names.push_back("F" + std::to_string(i));
        names.push_back("f" + std::to_string(i));
    }
    address(sub, "Gone");
    address(kRoot, "Sub");
    directories.push_back(v.writer->lookup(sub, "Gone")->keyPointer);

    const struct {
        const char* what;
        std::function<void()> change;
    } changes[] = {
        {"a write that makes a sapling",
         [&] { v.write(v.writer->stat(address(sub, "F0")), 600, pattern(900)); }},
        {"new types", [&] { v.writer->setMetadata(address(sub, "F1"), types(0x04, 0x0102)); }},
        {"a resource fork added", [&] { v.writer->addResourceFork(address(sub, "F2")); }},
        {"and removed", [&] { v.writer->removeResourceFork(address(sub, "F2")); }},
        {"a rename in place",
         [&] { seen.insert(v.writer->rename(sub, "F3", sub, "Three").address); }},
        {"a move", [&] { seen.insert(v.writer->rename(sub, "F4", other, "F4").address); }},
        {"a move back into the slot it left",
         [&] { seen.insert(v.writer->rename(other, "F4", sub, "F4b").address); }},
        {"a rename onto another file",
         [&] { seen.insert(v.writer->rename(sub, "F5", sub, "F6").address); }},
        {"a removal, and a new file in its slot",
         [&] {
             v.writer->unlink(sub, "F7");
             seen.insert(v.writer->create(sub, "New", {}).address);
         }},
        {"a file detached and released",
         [&] {
             const unsigned gone = v.writer->detach(sub, "F8");
             seen.insert(gone);
             v.writer->release(gone);
         }},
        {"a directory emptied and removed, its blocks taken again",
         [&] {
             const unsigned gone = v.writer->lookup(sub, "Gone")->keyPointer;
             v.writer->unlink(gone, "Last");
             v.writer->rmdir(sub, "Gone");
             const unsigned again = v.writer->mkdir(other, "Again", {}).keyPointer;
             directories.push_back(again);
             for (int i = 0; i < 3; ++i)
                 seen.insert(v.writer->create(again, "A" + std::to_string(i), {}).address);
         }},
        {"a directory grown",
         [&] {
             for (int i = 0; i < 14; ++i)
                 seen.insert(v.writer->create(sub, "G" + std::to_string(i), {}).address);
         }},
        {"a directory moved",
         [&] { seen.insert(v.writer->rename(kRoot, "Sub", other, "Sub").address); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        for (unsigned at : seen) // every location and name kept before the change
            describe(*v.writer, at);
        for (unsigned directory : directories)
            for (const std::string& name : names)
                lookedUp(*v.writer, directory, name);
        c.change();
        VolumeWriter fresh(v.device);
        for (unsigned at : seen)
            EXPECT_EQ(describe(*v.writer, at), describe(fresh, at)) << "address " << at;
        for (unsigned directory : directories)
            for (const std::string& name : names)
                EXPECT_EQ(lookedUp(*v.writer, directory, name), lookedUp(fresh, directory, name))
                    << name << " in " << directory;
        v.expectClean();
    }
}

TEST(ProDOSWrite, ResourceForksComeAndGo) {
    Volume v;
    EntryInfo f = v.writer->create(kRoot, "Forked", {});
    v.write(f, 0, pattern(2000));
    EXPECT_EQ(errnoOf([&] { v.writer->finderInfo(f.address); }), ENOTSUP);
    v.writer->addResourceFork(f.address);
    EntryInfo now = v.writer->stat(f.address);
    EXPECT_EQ(now.storageType, 5u);
    EXPECT_EQ(now.blocksUsed, 1u + 5 + 1);
    v.expectClean();
    EXPECT_EQ(errnoOf([&] { v.writer->addResourceFork(f.address); }), EEXIST);

    // Both forks grow; every change of the count moves the extended key block.
    EXPECT_EQ(v.write(f, 0, pattern(140000, 4), 1), 140000u);
    EXPECT_EQ(v.write(f, 2000, pattern(10, 5)), 10u);
    std::array<uint8_t, 32> info{};
    info[0] = 'T', info[1] = 'E', info[2] = 'X', info[3] = 'T', info[20] = 9;
    v.writer->setFinderInfo(f.address, info);
    EXPECT_EQ(v.writer->finderInfo(f.address), info);
    v.expectClean();
    auto snap = v.snapshot();
    std::vector<uint8_t> data = pattern(2000);
    auto tail = pattern(10, 5);
    data.insert(data.end(), tail.begin(), tail.end());
    EXPECT_EQ(snap["FORKED"].data, data);
    EXPECT_EQ(snap["FORKED"].resource, pattern(140000, 4));

    v.writer->truncate(f.address, 1, 10);
    v.expectClean();
    v.writer->removeResourceFork(f.address);
    now = v.writer->stat(f.address);
    EXPECT_EQ(now.storageType, 2u);
    EXPECT_EQ(now.blocksUsed, 5u);
    EXPECT_EQ(errnoOf([&] { v.writer->removeResourceFork(f.address); }), ENOENT);
    EXPECT_EQ(errnoOf([&] { v.read(f, 1); }), ENOENT);
    v.expectClean();
    EXPECT_EQ(v.snapshot()["FORKED"].data, data);
    v.writer->addResourceFork(f.address);
    v.writer->unlink(kRoot, "forked");
    v.expectClean();
}

// Many small writes, cuts and reads at random places in a large file, on either fork, against
// a plain copy of what the file should hold; the volume is checked along the way and the file
// read back by a writer opened afresh.
TEST(ProDOSWrite, SmallChangesAtRandomPlacesMatchACopy) {
    auto b = Volume::builder(65535);
    Volume v(*b);
    EntryInfo f = v.writer->create(kRoot, "Big", {});
    std::mt19937 random(7);
    auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
    std::vector<uint8_t> copies[2];
    for (unsigned fork = 0; fork < 2; ++fork) {
        SCOPED_TRACE(fork);
        if (fork == 1)
            v.writer->addResourceFork(f.address);
        std::vector<uint8_t>& copy = copies[fork];
        for (int step = 0; step < 2500; ++step) {
            const size_t choice = below(100);
            if (choice < 4) {
                const size_t size = below(9 << 20);
                v.writer->truncate(f.address, fork, size);
                copy.resize(size, 0);
            } else if (choice < 12) {
                const size_t at = below(copy.size() + 2000);
                std::vector<uint8_t> back(below(20000) + 1);
                const size_t n = v.writer->read(f.address, fork, at, back.data(), back.size());
                ASSERT_EQ(n, at >= copy.size() ? 0 : std::min(back.size(), copy.size() - at));
                ASSERT_TRUE(std::equal(back.begin(), back.begin() + static_cast<long>(n),
                                       copy.begin() + static_cast<long>(std::min(at, copy.size()))))
                    << "step " << step;
            } else {
                const size_t at = below(6 << 20);
                const std::vector<uint8_t> bytes = pattern(below(12000) + 1, unsigned(step));
                ASSERT_EQ(v.write(f, at, bytes, fork), bytes.size());
                if (copy.size() < at + bytes.size())
                    copy.resize(at + bytes.size(), 0);
                std::copy(bytes.begin(), bytes.end(), copy.begin() + static_cast<long>(at));
            }
            if (step % 500 == 0)
                v.expectClean();
        }
    }
    v.expectClean();
    auto snap = v.snapshot();
    EXPECT_EQ(snap["BIG"].data, copies[0]);
    EXPECT_EQ(snap["BIG"].resource, copies[1]);
    VolumeWriter again(v.device);
    ASSERT_TRUE(again.writable());
    std::vector<uint8_t> back(copies[0].size());
    EXPECT_EQ(again.read(f.address, 0, 0, back.data(), back.size()), back.size());
    EXPECT_EQ(back, copies[0]);
}

// What a write learnt of a fork never outlives the fork: moves, removals, replacements and
// added or removed resource forks between writes, each followed by the check.
TEST(ProDOSWrite, WritesAfterEveryOtherKindOfChange) {
    Volume v;
    const unsigned sub = v.writer->mkdir(kRoot, "Sub", {}).keyPointer;
    EntryInfo a = v.writer->create(kRoot, "A", {});
    EntryInfo b = v.writer->create(kRoot, "B", {});
    std::vector<uint8_t> dataA = pattern(200000, 1), dataB = pattern(3000, 2);
    v.write(a, 0, dataA);
    v.write(b, 0, dataB);
    auto expect = [&](const char* path, const std::vector<uint8_t>& data) {
        v.expectClean();
        EXPECT_EQ(v.snapshot()[path].data, data) << path;
    };

    // Moved into another directory: the old address names nothing, the new one the file.
    a = v.writer->rename(kRoot, "A", sub, "A");
    EXPECT_EQ(errnoOf([&] { v.write(b, 150000, pattern(10)); }), 0);
    dataB.resize(150010, 0);
    std::copy_n(pattern(10).begin(), 10, dataB.begin() + 150000);
    v.write(a, 199990, pattern(100, 3));
    dataA.resize(200090);
    std::copy_n(pattern(100, 3).begin(), 100, dataA.begin() + 199990);
    expect("SUB/A", dataA);
    expect("B", dataB);

    // Removed, and a new file in its place (its slot, its freed blocks): nothing of the old.
    const unsigned oldB = b.address;
    v.writer->create(kRoot, "Fill", {}); // into the slot the move left
    v.writer->unlink(kRoot, "B");
    EntryInfo c = v.writer->create(kRoot, "C", {});
    EXPECT_EQ(c.address, oldB);
    EXPECT_TRUE(v.read(c).empty());
    v.write(c, 100, pattern(50, 4));
    std::vector<uint8_t> dataC(100, 0);
    const auto tail = pattern(50, 4);
    dataC.insert(dataC.end(), tail.begin(), tail.end());
    expect("C", dataC);

    // A resource fork added and removed between writes of the data fork.
    v.writer->addResourceFork(a.address);
    v.write(a, 0, pattern(700, 5), 1);
    v.write(a, 1000, pattern(30, 6));
    std::copy_n(pattern(30, 6).begin(), 30, dataA.begin() + 1000);
    expect("SUB/A", dataA);
    v.writer->removeResourceFork(a.address);
    v.write(a, 140000, pattern(30, 7));
    std::copy_n(pattern(30, 7).begin(), 30, dataA.begin() + 140000);
    expect("SUB/A", dataA);

    // Replaced by a rename: the name now reads as the file moved onto it.
    v.writer->truncate(a.address, 0, 500000);
    dataA.resize(500000, 0);
    c = v.writer->rename(kRoot, "C", sub, "A");
    EXPECT_EQ(v.read(c), dataC);
    v.write(c, 0, pattern(5, 8));
    std::copy_n(pattern(5, 8).begin(), 5, dataC.begin());
    expect("SUB/A", dataC);
}

// A file removed, or replaced by a rename, while in use: its name goes at once and can be
// taken, the file itself is read, written, cut and grown under its detached address with its
// blocks kept from everyone else (the check sees them as leaked, nothing worse), and the
// release gives them back.
TEST(ProDOSWrite, DetachedFilesLiveOnUntilReleased) {
    Volume v;
    EntryInfo a = v.writer->create(kRoot, "A", {});
    EntryInfo b = v.writer->create(kRoot, "B", {});
    v.write(a, 0, pattern(3000, 1));
    v.write(b, 0, pattern(100, 2));
    v.writer->addResourceFork(b.address);
    v.write(b, 0, pattern(900, 3), 1);
    const unsigned free = v.writer->freeBlocks();

    const unsigned gone = v.writer->detach(kRoot, "A");
    EXPECT_GE(gone, VolumeWriter::kDetached);
    EXPECT_FALSE(v.writer->lookup(kRoot, "A"));
    EXPECT_EQ(errnoOf([&] { v.writer->stat(a.address); }), ENOENT);
    EXPECT_EQ(v.writer->freeBlocks(), free);
    EntryInfo again = v.writer->create(kRoot, "A", {});
    v.write(again, 0, pattern(50, 4));

    // Grown into a tree, written and cut while detached.
    EXPECT_EQ(v.writer->write(gone, 0, 140000, pattern(1000, 5).data(), 1000), 1000u);
    EXPECT_EQ(v.writer->stat(gone).dataEof, 141000u);
    v.writer->truncate(gone, 0, 2000);
    ProDOS::Metadata m;
    m.fileType = 0x04;
    v.writer->setMetadata(gone, m);
    EXPECT_EQ(v.writer->stat(gone).fileType, 0x04u);
    std::vector<uint8_t> back(2000);
    EXPECT_EQ(v.writer->read(gone, 0, 0, back.data(), back.size()), 2000u);
    std::vector<uint8_t> first = pattern(3000, 1);
    first.resize(2000);
    EXPECT_EQ(back, first);
    EXPECT_EQ(testsupport::prodosFindings(*v.device, true), "");

    // Replaced by a rename: the forked file lives on with both forks.
    unsigned replaced = 0;
    v.writer->rename(kRoot, "A", kRoot, "B", &replaced);
    ASSERT_NE(replaced, 0u);
    EXPECT_EQ(v.snapshot()["B"].data, pattern(50, 4));
    back.assign(900, 0);
    EXPECT_EQ(v.writer->read(replaced, 1, 0, back.data(), back.size()), 900u);
    EXPECT_EQ(back, pattern(900, 3));
    v.writer->write(replaced, 1, 900, pattern(700, 6).data(), 700);
    v.writer->removeResourceFork(replaced);
    EXPECT_EQ(testsupport::prodosFindings(*v.device, true), "");

    v.writer->release(gone);
    v.writer->release(replaced);
    EXPECT_EQ(errnoOf([&] { v.writer->release(gone); }), ENOENT);
    EXPECT_EQ(errnoOf([&] { v.writer->stat(gone); }), ENOENT);
    v.expectClean();
    EXPECT_EQ(v.snapshot().size(), 1u);

    // What is still detached when the writer goes is given back then.
    v.writer->detach(kRoot, "B");
    v.writer.reset();
    v.writer = std::make_unique<VolumeWriter>(v.device);
    v.expectClean();
    EXPECT_TRUE(v.snapshot().empty());
}

TEST(ProDOSWrite, NamesAreRefusedNeverChanged) {
    Volume v;
    v.writer->create(kRoot, "Taken", {});
    const std::vector<uint8_t> before = v.device->bytes();
    const struct {
        const char* name;
        int error;
    } cases[] = {
        {"", EINVAL},      {"1ABC", EINVAL},        {".HIDDEN", EINVAL},
        {"A B", EINVAL},   {"A/B", EINVAL},         {"A-B", EINVAL},
        {"A_B", EINVAL},   {"CAF\xC3\x89", EINVAL}, {"ABCDEFGHIJKLMNOP", ENAMETOOLONG},
        {"TAKEN", EEXIST}, {"taken", EEXIST},       {"TaKeN", EEXIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errnoOf([&] { v.writer->create(kRoot, c.name, {}); }), c.error);
        EXPECT_EQ(errnoOf([&] { v.writer->mkdir(kRoot, c.name, {}); }), c.error);
        if (c.error != EEXIST) {
            EXPECT_EQ(errnoOf([&] { v.writer->rename(kRoot, "Taken", kRoot, c.name); }), c.error);
        }
    }
    EXPECT_EQ(v.device->bytes(), before);
    // Fifteen characters, digits and periods after a letter, mixed case: all good.
    EntryInfo f = v.writer->create(kRoot, "aBCDEFGHIJ.1234", {});
    EXPECT_EQ(f.name, "aBCDEFGHIJ.1234");
    v.expectClean();
}

TEST(ProDOSWrite, MetadataAndDatesInTheProDOS24Form) {
    Volume v;
    EntryInfo f = v.writer->create(kRoot, "Meta", {0x06, 0x2000, 0xC3, {}, {}});
    EXPECT_EQ(f.fileType, 0x06u);
    EXPECT_EQ(f.auxType, 0x2000u);
    const struct {
        unsigned year;
        unsigned stored; // the year field of the date word
    } years[] = {{1940, 40}, {1985, 85}, {1999, 99}, {2000, 0}, {2024, 24}, {2039, 39}};
    for (const auto& y : years) {
        struct tm tm = {};
        tm.tm_year = static_cast<int>(y.year) - 1900;
        tm.tm_mon = 5;
        tm.tm_mday = 15;
        tm.tm_hour = 12;
        tm.tm_isdst = -1;
        time_t t = mktime(&tm);
        ProDOS::Metadata m;
        m.modified = t;
        m.created = t;
        v.writer->setMetadata(f.address, m);
        uint8_t block[512];
        v.device->read(f.address / 512, block);
        const unsigned word = block[f.address % 512 + 0x21] | block[f.address % 512 + 0x22] << 8;
        EXPECT_EQ(word >> 9, y.stored) << y.year;
        EXPECT_EQ(v.writer->stat(f.address).modified, t);
    }
    ProDOS::Metadata m;
    m.fileType = 0x04;
    m.auxType = 0x1234;
    m.access = 0x21;
    v.writer->setMetadata(f.address, m);
    EntryInfo now = v.writer->stat(f.address);
    EXPECT_EQ(now.fileType, 0x04u);
    EXPECT_EQ(now.auxType, 0x1234u);
    EXPECT_EQ(now.access, 0x21u);
    m = {};
    m.fileType = 0x100;
    EXPECT_EQ(errnoOf([&] { v.writer->setMetadata(f.address, m); }), EINVAL);
    v.expectClean();
}

// A locked file (write, rename and destroy bits cleared) refuses every change but that of its
// access bits, and changes nothing on the way; unlocked, it takes each of them.
TEST(ProDOSWrite, ALockedFileRefusesEveryChangeButItsAccess) {
    ProDOSBuilder b("Test", 280);
    b.addFile("Plain", pattern(3000));
    Tools::ProDOSFile& forked = b.addFile("Forked", pattern(700, 2));
    forked.resource = pattern(600, 3);
    b.addFile("Other", pattern(10, 4));
    b.addDirectory("Dir");
    auto at = [](Volume& v, const char* name) { return v.writer->lookup(kRoot, name)->address; };
    auto setting = [](auto field) {
        ProDOS::Metadata m;
        field(m);
        return m;
    };
    const ProDOS::Metadata type = setting([](ProDOS::Metadata& m) { m.fileType = 0x04; });
    const ProDOS::Metadata date = setting([](ProDOS::Metadata& m) { m.modified = 1000000000; });
    const std::vector<uint8_t> bytes = pattern(100, 9);
    const struct {
        const char* what;
        int error;
        std::function<void(Volume&)> change;
    } cases[] = {
        {"write", EACCES, [&](Volume& v) { v.write(*v.writer->lookup(kRoot, "Plain"), 0, bytes); }},
        {"write of the resource fork", EACCES,
         [&](Volume& v) { v.write(*v.writer->lookup(kRoot, "Forked"), 0, bytes, 1); }},
        {"truncate", EACCES, [&](Volume& v) { v.writer->truncate(at(v, "Plain"), 0, 10); }},
        {"truncate of the resource fork", EACCES,
         [&](Volume& v) { v.writer->truncate(at(v, "Forked"), 1, 0); }},
        {"a new resource fork", EACCES,
         [&](Volume& v) { v.writer->addResourceFork(at(v, "Plain")); }},
        {"the resource fork removed", EACCES,
         [&](Volume& v) { v.writer->removeResourceFork(at(v, "Forked")); }},
        {"a type", EACCES, [&](Volume& v) { v.writer->setMetadata(at(v, "Plain"), type); }},
        {"a date", EACCES, [&](Volume& v) { v.writer->setMetadata(at(v, "Plain"), date); }},
        {"Finder information", EACCES,
         [&](Volume& v) {
             v.writer->setFinderInfo(at(v, "Forked"), {1, 2, 3});
         }},
        {"rename", EPERM, [&](Volume& v) { v.writer->rename(kRoot, "Plain", kRoot, "Moved"); }},
        {"rename of a directory", EPERM,
         [&](Volume& v) { v.writer->rename(kRoot, "Dir", kRoot, "Moved"); }},
        {"replaced by a rename", EPERM,
         [&](Volume& v) { v.writer->rename(kRoot, "Other", kRoot, "Plain"); }},
        {"unlink", EPERM, [&](Volume& v) { v.writer->unlink(kRoot, "Plain"); }},
        {"unlink while in use", EPERM,
         [&](Volume& v) { v.writer->release(v.writer->detach(kRoot, "Forked")); }},
        {"rmdir", EPERM, [&](Volume& v) { v.writer->rmdir(kRoot, "Dir"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Volume v(b);
        ProDOS::Metadata access;
        access.access = 0x21; // read and backup only
        for (const char* name : {"Plain", "Forked", "Dir"})
            v.writer->setMetadata(at(v, name), access);
        const std::vector<uint8_t> before = v.device->bytes();
        EXPECT_EQ(errnoOf([&] { c.change(v); }), c.error);
        EXPECT_EQ(v.device->bytes(), before);
        // A handle opened before the lock writes on.
        EXPECT_EQ(v.writer->write(at(v, "Plain"), 0, 0, bytes.data(), bytes.size(),
                                  ProDOS::Through::Handle),
                  bytes.size());
        // A change that unlocks may set a date with it; then the change goes through.
        access = date;
        access.access = 0xE3;
        for (const char* name : {"Plain", "Forked", "Dir"})
            v.writer->setMetadata(at(v, name), access);
        EXPECT_NO_THROW(c.change(v));
        v.expectClean();
    }
}

// The shapes the check warns of are served writable, and the writer handles them: an end of
// file past what the storage type reaches reads as zeros past the data and is written, cut and
// extended; a write into a sparse first data block gives it a block.
TEST(ProDOSWrite, TheWarnedShapesAreWritable) {
    ProDOSBuilder b("Test", 280);
    b.addFile("Long", pattern(100));
    b.addFile("Sparse", pattern(3000, 2));
    std::vector<uint8_t> image = b.build();
    const size_t longEntry = b.placement("Long").entryAddress;
    for (unsigned i = 0; i < 3; ++i)
        image[longEntry + 0x15 + i] = 0xFF;
    const size_t index = size_t(b.placement("Sparse").keyPointer) * 512;
    const unsigned first = image[index] | image[index + 256] << 8;
    image[index] = image[index + 256] = 0;
    image[b.placement("Sparse").entryAddress + 0x13] -= 1;
    image[6 * 512 + first / 8] |= static_cast<uint8_t>(0x80u >> (first % 8));
    auto device = MemoryDevice::Make(image, false);
    ASSERT_NE(testsupport::prodosFindings(*device), "");
    ASSERT_EQ(testsupport::prodosFindings(*device, true), "");
    VolumeWriter w(device);
    ASSERT_TRUE(w.writable());

    const EntryInfo longer = *w.lookup(kRoot, "Long");
    EXPECT_EQ(longer.dataEof, 0xFFFFFFu);
    std::vector<uint8_t> tail(256, 1);
    EXPECT_EQ(w.read(longer.address, 0, 0xFFFF00, tail.data(), tail.size()), 255u);
    std::vector<uint8_t> zeros(255, 0);
    zeros.push_back(1);
    EXPECT_EQ(tail, zeros);
    const std::vector<uint8_t> bytes = pattern(10, 3);
    EXPECT_EQ(w.write(longer.address, 0, 600, bytes.data(), bytes.size()), bytes.size());
    w.truncate(longer.address, 0, 700);
    std::vector<uint8_t> expected = pattern(100);
    expected.resize(600, 0);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    expected.resize(700, 0);
    EXPECT_EQ(testsupport::prodosSnapshot(device)["LONG"].data, expected);
    w.truncate(longer.address, 0, 50);
    w.truncate(longer.address, 0, 3000);
    expected.resize(50);
    expected.resize(3000, 0);
    EXPECT_EQ(testsupport::prodosSnapshot(device)["LONG"].data, expected);

    const EntryInfo sparse = *w.lookup(kRoot, "Sparse");
    EXPECT_EQ(w.write(sparse.address, 0, 10, bytes.data(), bytes.size()), bytes.size());
    expected = pattern(3000, 2);
    std::fill_n(expected.begin(), 512, 0);
    std::copy(bytes.begin(), bytes.end(), expected.begin() + 10);
    EXPECT_EQ(testsupport::prodosSnapshot(device)["SPARSE"].data, expected);
    // Nothing is left to warn of but the block the hole left behind.
    EXPECT_EQ(testsupport::prodosFindings(*device), "");
}

// What the open finds and does not repair: the volume is served read-only, the image untouched.
TEST(ProDOSWrite, ADamagedVolumeIsServedReadOnly) {
    ProDOSBuilder b("Test", 280);
    b.addFile("A", pattern(2000));
    b.addFile("B", pattern(300, 2));
    const std::vector<uint8_t> built = b.build();
    const size_t a = b.placement("A").entryAddress, second = b.placement("B").entryAddress;
    // B's entry made a copy of A's, as damage to one byte or a stray write could make it.
    auto copyOfA = [&](std::vector<uint8_t>& image, unsigned access) {
        std::copy_n(image.begin() + a, 0x27, image.begin() + second);
        image[second + 1] = 'B';
        image[second + 0x1E] = static_cast<uint8_t>(access);
    };
    const struct {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"blocks_used", [&](std::vector<uint8_t>& image) { image[a + 0x13] = 9; }},
        // Two entries of one file look like a move only with the engine's mark on the old.
        {"two entries sharing a key block, unmarked",
         [&](std::vector<uint8_t>& image) { copyOfA(image, 0xE3); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> image = built;
        c.damage(image);
        auto device = MemoryDevice::Make(image, false);
        VolumeWriter w(device);
        EXPECT_FALSE(w.writable());
        EXPECT_FALSE(w.openingCheck().sound());
        EXPECT_EQ(errnoOf([&] { w.create(kRoot, "C", {}); }), EROFS);
        EXPECT_EQ(errnoOf([&] { w.unlink(kRoot, "A"); }), EROFS);
        std::vector<uint8_t> back(2000);
        EXPECT_EQ(w.read(static_cast<unsigned>(a), 0, 0, back.data(), back.size()), 2000u);
        EXPECT_EQ(back, pattern(2000));
        EXPECT_EQ(device->bytes(), image);
    }

    VolumeWriter readOnly(MemoryDevice::Make(built, true));
    EXPECT_EQ(errnoOf([&] { readOnly.create(kRoot, "C", {}); }), EROFS);
}

// The state a move leaves when it stops between its two entries, the old one marked: the open
// drops the marked entry, whichever of the two a walk meets first, and the file stays whole.
TEST(ProDOSWrite, AnUnfinishedMoveIsFinishedAtOpen) {
    for (const bool markFirst : {true, false}) {
        SCOPED_TRACE(markFirst ? "the first entry marked" : "the second entry marked");
        ProDOSBuilder b("Test", 280);
        b.addFile("A", pattern(2000));
        b.addFile("B", pattern(300, 2));
        std::vector<uint8_t> image = b.build();
        const size_t a = b.placement("A").entryAddress, second = b.placement("B").entryAddress;
        std::copy_n(image.begin() + a, 0x27, image.begin() + second);
        image[second + 1] = 'B';
        image[(markFirst ? a : second) + 0x1E] |= ProDOS::EntryRecord::kMovingAway;
        auto device = MemoryDevice::Make(image, false);
        VolumeWriter w(device);
        ASSERT_TRUE(w.writable()) << testsupport::prodosFindings(*device);
        const auto files = testsupport::prodosSnapshot(device);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files.begin()->first, markFirst ? "B" : "A");
        EXPECT_EQ(files.begin()->second.data, pattern(2000));
        // B's own block is leaked: nothing else is left.
        EXPECT_EQ(testsupport::prodosFindings(*device, true), "");
    }
}

} // namespace
