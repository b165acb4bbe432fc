/*
 * Checks the two block caches through the BlockCache interface: the pooled one, which copies
 * blocks into entries and writes changed ones back later, and the mapped one, which hands out
 * addresses inside the image itself. The pooled tests run on CountingDevice, whose counters and
 * log show what passed between cache and device. The mapped tests mostly use image files in a
 * TempDir. Many expected counts rest on a pool of 16 entries and on the exact order of acquires
 * and releases, so one added access can change them.
 */
#include "Cache/ConcreteBlockCache.h"
#include "Cache/MappedBlockCache.h"
#include "Device/BlockDevice.h"
#include "Device/DOSOrderDiskImage.h"
#include "Device/ProDOSOrderDiskImage.h"
#include "Pellix/Exception.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using Device::BlockCache;
using Device::BlockDevice;
using Device::ConcreteBlockCache;
using Device::MappedBlockCache;

namespace {

// A device in memory that records what reaches it, so a test can see when the cache talks
// to its device.
class CountingDevice : public BlockDevice {
public:
    explicit CountingDevice(unsigned blocks, bool readOnly = false)
        : data(size_t(blocks) * 512), reads(blocks), writes(blocks), _readOnly(readOnly) {
        // Each block starts filled with its own number cut to a byte, so block 8 holds 8 and a
        // test can tell original bytes from changed ones. Block 256 would hold 0 again.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<unsigned char>(i / 512);
    }

    void read(unsigned block, void* buffer) override {
        if (block >= blocks() || block == failRead)
            throw Pellix::Exception("CountingDevice::read: Invalid block.");
        ++reads[block];
        std::memcpy(buffer, &data[size_t(block) * 512], 512);
    }
    void write(unsigned block, const void* buffer) override {
        if (block >= blocks() || failWrites || _readOnly)
            throw Pellix::Exception("CountingDevice::write: refused.");
        ++writes[block];
        log.push_back("w" + std::to_string(block));
        std::memcpy(&data[size_t(block) * 512], buffer, 512);
    }
    unsigned blocks() override { return static_cast<unsigned>(data.size() / 512); }
    bool readOnly() override { return _readOnly; }
    void sync() override {
        // Counted and logged before it can throw, so a refused sync still shows that it was tried.
        ++syncs;
        log.push_back("sync");
        if (failSync)
            throw Pellix::Exception("CountingDevice::sync: refused.");
    }

    unsigned char* block(unsigned b) { return &data[size_t(b) * 512]; }

    // One test gives MappedBlockCache a pointer into this array, so it must keep its size after
    // construction; a reallocation would leave the cache with a dangling address.
    std::vector<unsigned char> data;
    std::vector<int> reads, writes;
    std::vector<std::string> log;
    int syncs = 0;
    // The largest unsigned value lies past the end of the devices made here, so by default no
    // valid block fails.
    unsigned failRead = ~0u;
    bool failWrites = false;
    bool failSync = false;

private:
    bool _readOnly;
};

// Gives 0 for a null cache or one of another type. No expected size is 0, so the wrong kind of
// cache fails the comparison.
unsigned poolSize(const std::shared_ptr<BlockCache>& cache) {
    auto* concrete = dynamic_cast<ConcreteBlockCache*>(cache.get());
    return concrete ? concrete->size() : 0;
}

std::shared_ptr<CountingDevice> makeDevice(unsigned blocks, bool readOnly = false) {
    return std::make_shared<CountingDevice>(blocks, readOnly);
}

} // namespace

TEST(ConcreteBlockCache, PoolSizes) {
    // A requested size is raised to at least 16. The default sizes expected here are one entry for
    // 16 blocks with the same lower limit: 280 / 16 gives 17, 1600 / 16 gives 100, and 100 / 16
    // gives 6, which becomes 16.
    struct Case {
        unsigned deviceBlocks;
        bool viaDevice; // the device's default cache, else Create with the given size
        unsigned requested;
        unsigned expected;
    } cases[] = {
        {100, false, 5, 16}, {100, false, 16, 16}, {100, false, 40, 40},
        {280, true, 0, 17},  {100, true, 0, 16},   {1600, true, 0, 100},
    };
    for (const Case& c : cases) {
        auto device = makeDevice(c.deviceBlocks);
        auto cache = c.viaDevice ? BlockCache::Create(device)
                                 : ConcreteBlockCache::Create(device, c.requested);
        EXPECT_EQ(poolSize(cache), c.expected) << c.deviceBlocks << " " << c.requested;
        EXPECT_EQ(cache->blocks(), c.deviceBlocks);
    }
    EXPECT_EQ(BlockCache::Create(nullptr), nullptr);
    EXPECT_THROW(ConcreteBlockCache::Create(nullptr, 16), Pellix::Exception);
}

TEST(ConcreteBlockCache, GrowsWhenEveryEntryIsHeldAndNeverShrinks) {
    auto device = makeDevice(100);
    auto cache = ConcreteBlockCache::Create(device, 16);
    // All 17 blocks stay held, so the last one finds 16 entries in use and must add one.
    for (unsigned b = 0; b < 17; ++b)
        cache->acquire(b);
    EXPECT_EQ(poolSize(cache), 17u);
    for (unsigned b = 0; b < 17; ++b)
        cache->release(b, false);
    // Released entries are reused: new blocks need no new entry.
    for (unsigned b = 17; b < 60; ++b) {
        cache->acquire(b);
        cache->release(b, false);
    }
    EXPECT_EQ(poolSize(cache), 17u);
    // Other blocks have taken over entries since, but all 17 are free again, so holding 17 blocks
    // fits. Block 60 then finds none free and makes the 18th.
    for (unsigned b = 0; b < 17; ++b)
        cache->acquire(b);
    EXPECT_EQ(poolSize(cache), 17u);
    cache->acquire(60);
    EXPECT_EQ(poolSize(cache), 18u);
}

TEST(ConcreteBlockCache, EvictsTheLeastRecentlyReleased) {
    struct Case {
        const char* name;
        std::vector<unsigned> touchAgain; // acquired and released again after 0..15
        bool dirtyFirst;                  // block 0 released dirty
        unsigned evicted;
    } cases[] = {
        {"plain order", {}, false, 0},
        {"dirty block written back when evicted", {}, true, 0},
        {"touching block 0 again saves it", {0}, false, 1},
        {"touching 0 and 1 again", {1, 0}, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = makeDevice(100);
        auto cache = ConcreteBlockCache::Create(device, 16);
        for (unsigned b = 0; b < 16; ++b) {
            unsigned char* p = static_cast<unsigned char*>(cache->acquire(b));
            if (b == 0 && c.dirtyFirst)
                p[0] = 0xAB;
            cache->release(b, b == 0 && c.dirtyFirst);
        }
        // In the last case the release order becomes 2 to 15, then 1, then 0, so block 2 is the
        // oldest.
        for (unsigned b : c.touchAgain) {
            cache->acquire(b);
            cache->release(b, false);
        }
        EXPECT_EQ(device->writes[0], 0);
        // The 17th distinct block meets a full pool with nothing held, so it takes the entry
        // released longest ago.
        cache->acquire(16);
        cache->release(16, false);
        // Only the evicted block is read from the device a second time.
        for (unsigned b = 0; b < 16; ++b) {
            cache->acquire(b);
            cache->release(b, false);
            // Loading the evicted block again pushes out another one, so going further would cause
            // more second reads and spoil the counts.
            if (b == c.evicted)
                break;
        }
        for (unsigned b = 0; b < 16; ++b)
            EXPECT_EQ(device->reads[b], b == c.evicted ? 2 : 1) << "block " << b;
        // In the last case block 0 is dirty too but still cached, so the device must keep its old
        // 0.
        bool writtenBack = c.dirtyFirst && c.evicted == 0;
        EXPECT_EQ(device->writes[0], writtenBack ? 1 : 0);
        EXPECT_EQ(device->block(0)[0], writtenBack ? 0xAB : 0);
    }
}

TEST(ConcreteBlockCache, BucketCollisionsStayFindable) {
    auto device = makeDevice(200);
    auto cache = ConcreteBlockCache::Create(device, 16);
    // 5, 28, 51 and 74 share a bucket; 28 is in the middle of the chain when it is evicted.
    const unsigned chain[] = {5, 28, 51, 74};
    // The four numbers are 23 apart, each leaving 5 when divided by 23. They are released dirty,
    // so an eviction has to show up as a write.
    for (unsigned b : chain) {
        unsigned char* p = static_cast<unsigned char*>(cache->acquire(b));
        p[1] = static_cast<unsigned char>(b);
        cache->release(b, true);
    }
    for (unsigned b : chain) {
        unsigned char* p = static_cast<unsigned char*>(cache->acquire(b));
        EXPECT_EQ(p[1], b);
        cache->release(b, false);
        EXPECT_EQ(device->reads[b], 1);
    }
    // Make 28 the least recently released, then push it out with fresh blocks.
    cache->acquire(28);
    cache->release(28, false);
    for (unsigned b : {5u, 51u, 74u}) {
        cache->acquire(b);
        cache->release(b, false);
    }
    // 12 blank entries remain; the 13th new block takes 28's entry.
    for (unsigned b = 100; b < 113; ++b) {
        cache->acquire(b);
        cache->release(b, false);
    }
    EXPECT_EQ(device->writes[28], 1);
    EXPECT_EQ(device->block(28)[1], 28);
    for (unsigned b : {5u, 51u, 74u}) {
        unsigned char* p = static_cast<unsigned char*>(cache->acquire(b));
        EXPECT_EQ(p[1], b);
        cache->release(b, false);
        // A chain cut at the removed entry would lose the blocks behind it, and they would be read
        // a second time.
        EXPECT_EQ(device->reads[b], 1) << b;
    }
    unsigned char* p = static_cast<unsigned char*>(cache->acquire(28));
    EXPECT_EQ(p[1], 28);
    EXPECT_EQ(device->reads[28], 2);
    cache->release(28, false);
}

TEST(ConcreteBlockCache, ReleaseFlags) {
    // Flag 1 marks the block dirty for a later write, and flag 2 writes it at once. With 3 the
    // write at release also settles the dirty mark, so sync adds none.
    struct Case {
        int flags;
        int writesAtRelease;
        int writesAfterSync;
    } cases[] = {{0, 0, 0}, {1, 0, 1}, {2, 1, 1}, {3, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        auto device = makeDevice(40);
        auto cache = ConcreteBlockCache::Create(device, 16);
        static_cast<unsigned char*>(cache->acquire(3))[0] = 0x5A;
        cache->release(3, c.flags);
        EXPECT_EQ(device->writes[3], c.writesAtRelease);
        cache->sync();
        EXPECT_EQ(device->writes[3], c.writesAfterSync);
        // One sync in each case: the write at release does not flush the device, and sync flushes
        // it even when no block is dirty.
        EXPECT_EQ(device->syncs, 1);
        // With flags 0 the change was never declared, so the device keeps the 3 it was filled
        // with.
        EXPECT_EQ(device->block(3)[0], c.flags ? 0x5A : 3);
    }
}

TEST(ConcreteBlockCache, WriteOfAnUncachedBlockReadsNothing) {
    auto device = makeDevice(40);
    auto cache = ConcreteBlockCache::Create(device, 16);
    unsigned char bytes[512];
    std::memset(bytes, 0xC3, sizeof bytes);
    // The call replaces all 512 bytes, so loading the old ones first would be a wasted read.
    cache->write(9, bytes);
    unsigned char* p = static_cast<unsigned char*>(cache->acquire(9));
    EXPECT_EQ(std::memcmp(p, bytes, 512), 0);
    cache->release(9, false);
    unsigned char out[512];
    cache->read(9, out);
    EXPECT_EQ(std::memcmp(out, bytes, 512), 0);
    EXPECT_EQ(device->reads[9], 0);
    EXPECT_EQ(device->writes[9], 0);
    cache->zeroBlock(10);
    cache->read(10, out);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(device->reads[10], 0);
}

TEST(ConcreteBlockCache, BlockZeroIsAnOrdinaryBlock) {
    auto device = makeDevice(40);
    auto cache = ConcreteBlockCache::Create(device, 16);
    // A pool that took block number 0 as the sign of a blank entry would lose this change or load
    // the block again.
    static_cast<unsigned char*>(cache->acquire(0))[0] = 0x77;
    cache->release(0, true);
    for (unsigned b = 1; b < 16; ++b) {
        cache->acquire(b);
        cache->release(b, false);
    }
    EXPECT_EQ(static_cast<unsigned char*>(cache->acquire(0))[0], 0x77);
    cache->release(0, false);
    EXPECT_EQ(device->reads[0], 1);
    EXPECT_EQ(device->writes[0], 0);
    // Block 0 is now the most recently released: fifteen new blocks push out 1 to 15 first.
    for (unsigned b = 16; b < 31; ++b) {
        cache->acquire(b);
        cache->release(b, false);
    }
    EXPECT_EQ(device->writes[0], 0);
    // The sixteenth new block finds block 0 as the oldest entry, which is written back before its
    // reuse.
    cache->acquire(31);
    cache->release(31, false);
    EXPECT_EQ(device->writes[0], 1);
    EXPECT_EQ(device->block(0)[0], 0x77);
}

TEST(ConcreteBlockCache, SyncAndDestructionWriteBackThenSync) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destruction" : "sync");
        auto device = makeDevice(40);
        auto cache = ConcreteBlockCache::Create(device, 16);
        for (unsigned b : {4u, 7u, 2u}) {
            static_cast<unsigned char*>(cache->acquire(b))[0] = 0xEE;
            // Block 7 is changed but released clean, so its change must not reach the device.
            cache->release(b, b != 7);
        }
        if (destroy)
            cache.reset();
        else
            cache->sync();
        // Entries are written in the order they were made, then the device is flushed.
        EXPECT_EQ(device->log, (std::vector<std::string>{"w4", "w2", "sync"}));
        EXPECT_EQ(device->block(4)[0], 0xEE);
        EXPECT_EQ(device->block(2)[0], 0xEE);
        EXPECT_NE(device->block(7)[0], 0xEE);
    }
}

TEST(ConcreteBlockCache, DestructionSurvivesAFailingDevice) {
    auto device = makeDevice(40);
    {
        auto cache = ConcreteBlockCache::Create(device, 16);
        for (unsigned b : {1u, 2u}) {
            static_cast<unsigned char*>(cache->acquire(b))[0] = 0xEE;
            cache->release(b, true);
        }
        device->failWrites = true;
        device->failSync = true;
        testing::internal::CaptureStderr();
        // An exception leaving a destructor normally ends the program, so each failure has to be
        // reported on standard error instead.
        cache.reset();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("block 1 not written back"), std::string::npos) << err;
        // The message for block 2 shows that the failed write of block 1 did not stop the rest.
        EXPECT_NE(err.find("block 2 not written back"), std::string::npos) << err;
        EXPECT_NE(err.find("not synced"), std::string::npos) << err;
    }
    EXPECT_EQ(device->syncs, 1);
}

TEST(ConcreteBlockCache, ReadOnlyDeviceIsNeverChanged) {
    auto device = makeDevice(40, true);
    std::vector<unsigned char> before = device->data;
    auto cache = BlockCache::Create(device);
    unsigned char bytes[512] = {1, 2, 3};
    EXPECT_THROW(cache->write(5, bytes), Pellix::Exception);
    EXPECT_THROW(cache->zeroBlock(6), Pellix::Exception);

    for (int flags : {1, 2}) {
        unsigned char* p = static_cast<unsigned char*>(cache->acquire(8));
        p[0] = 0x99;
        EXPECT_THROW(cache->release(8, flags), Pellix::Exception);
        // The refused change is not shown either.
        p = static_cast<unsigned char*>(cache->acquire(8));
        EXPECT_EQ(p[0], device->block(8)[0]);
        cache->release(8, false);
    }
    unsigned char* p = static_cast<unsigned char*>(cache->acquire(9));
    p[0] = 0x99;
    EXPECT_THROW(cache->markDirty(9), Pellix::Exception);
    // The block is still held here, so the refused markDirty has to restore the bytes in place,
    // behind a pointer the caller already has.
    EXPECT_EQ(p[0], device->block(9)[0]);
    cache->release(9, false);

    cache->sync();
    cache.reset();
    EXPECT_EQ(device->data, before);
    for (int w : device->writes)
        EXPECT_EQ(w, 0);
}

TEST(ConcreteBlockCache, FailedReadAndStrayReleaseKeepThePoolSound) {
    auto device = makeDevice(40);
    device->failRead = 30;
    auto cache = ConcreteBlockCache::Create(device, 16);
    // The failed acquire must leave no entry held, or the 16 acquires below would need a 17th.
    EXPECT_THROW(cache->acquire(30), Pellix::Exception);
    cache->acquire(1);
    cache->release(1, false);
    cache->release(1, false); // one release too many
    cache->release(2, true);  // never acquired: nothing happens
    for (unsigned b = 0; b < 16; ++b)
        cache->acquire(b);
    // Holding 16 blocks at once fits exactly. An entry lost earlier would show here as a pool of
    // 17.
    EXPECT_EQ(poolSize(cache), 16u);
    for (unsigned b = 0; b < 16; ++b)
        cache->release(b, false);
    // The dirty flag of the stray release must not stick to block 2 once it is really acquired.
    EXPECT_EQ(device->writes[2], 0);
}

TEST(MappedBlockCache, BoundsAndAddresses) {
    testsupport::TempDir dir;
    auto device = Device::ProDOSOrderDiskImage::Create(dir.file("a.po").c_str(), 280);
    auto cache = BlockCache::Create(device);
    ASSERT_NE(dynamic_cast<MappedBlockCache*>(cache.get()), nullptr);
    unsigned char* base = static_cast<unsigned char*>(cache->acquire(0));
    // Block 279, the last of 280, starts at byte 279 * 512 = 142848.
    EXPECT_EQ(cache->acquire(279), base + 142848);
    EXPECT_EQ(cache->acquire(5), cache->acquire(5));
    cache->release(5, false);
    cache->release(5, false);

    unsigned char bytes[512] = {};
    // Each call is tried with 280, the first number past the end. A refused read carries the same
    // text as a refused acquire, naming load.
    struct Case {
        const char* expected;
        void (*call)(BlockCache*, unsigned char*);
    } cases[] = {
        {"MappedBlockCache::load: Invalid block.",
         [](BlockCache* c, unsigned char*) { c->acquire(280); }},
        {"MappedBlockCache::load: Invalid block.",
         [](BlockCache* c, unsigned char* b) { c->read(280, b); }},
        {"MappedBlockCache::write: Invalid block.",
         [](BlockCache* c, unsigned char* b) { c->write(280, b); }},
        {"MappedBlockCache::zeroBlock: Invalid block.",
         [](BlockCache* c, unsigned char*) { c->zeroBlock(280); }},
    };
    for (const Case& c : cases) {
        try {
            c.call(cache.get(), bytes);
            ADD_FAILURE() << "no exception for " << c.expected;
        } catch (const Pellix::Exception& e) {
            EXPECT_STREQ(e.what(), c.expected);
        }
    }
}

TEST(MappedBlockCache, ChangesAreInTheFileAndSynced) {
    testsupport::TempDir dir;
    std::string path = dir.file("a.po");
    {
        auto device = Device::ProDOSOrderDiskImage::Create(path.c_str(), 64);
        auto cache = BlockCache::Create(device);
        unsigned char bytes[512];
        std::memset(bytes, 0x42, sizeof bytes);
        cache->write(3, bytes);
        static_cast<unsigned char*>(cache->acquire(63))[511] = 0x17;
        cache->release(63, 2);
        // Blocks are smaller than a usual memory page, so going through all 64 covers blocks at
        // different places within a page.
        for (unsigned b = 0; b < 64; ++b)
            EXPECT_NO_THROW(static_cast<MappedBlockCache*>(cache.get())->sync(b)) << b;
    }
    std::string file = testsupport::readFile(path);
    ASSERT_EQ(file.size(), 64u * 512);
    EXPECT_EQ(file[3 * 512], 0x42);
    // Block 3 is bytes 1536 to 2047; the 0 right after it shows that block 4 was left alone.
    EXPECT_EQ(file[4 * 512 - 1], 0x42);
    EXPECT_EQ(file[4 * 512], 0);
    EXPECT_EQ(file[64 * 512 - 1], 0x17);
}

TEST(MappedBlockCache, SyncsTheDeviceOnlyWhenChanged) {
    struct Case {
        const char* name;
        void (*use)(BlockCache*);
        int syncs;
    } cases[] = {
        {"reads only",
         [](BlockCache* c) {
             unsigned char b[512];
             c->read(1, b);
             c->acquire(2);
             c->release(2, false);
         },
         0},
        {"write",
         [](BlockCache* c) {
             unsigned char b[512] = {};
             c->write(1, b);
         },
         1},
        {"zeroBlock", [](BlockCache* c) { c->zeroBlock(1); }, 1},
        {"dirty release",
         [](BlockCache* c) {
             c->acquire(2);
             c->release(2, true);
         },
         1},
        {"markDirty", [](BlockCache* c) { c->markDirty(0); }, 1},
        {"write then sync",
         [](BlockCache* c) {
             c->zeroBlock(1);
             // This sync settles the change, so the destruction that follows must not add a second
             // one.
             c->sync();
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = makeDevice(8);
        // The cache lies directly over the device's array, so no image file is needed and the
        // device's own counter shows each sync.
        auto cache = MappedBlockCache::Create(device, device->data.data());
        c.use(cache.get());
        // A sync that is still due comes with the destruction, so the cache has to go before the
        // count is read.
        cache.reset();
        EXPECT_EQ(device->syncs, c.syncs);
    }
}

TEST(MappedBlockCache, PagesOfOneBlock) {
    struct Case {
        // With base 0x10000 + 84, block 7 covers 0x10E54 to 0x11053 and so touches the pages at
        // 0x10000 and 0x11000. Where one page is enough, both results hold that page.
        uintptr_t base;
        unsigned block;
        unsigned count;
        uintptr_t first, second;
    } cases[] = {
        {0x10000, 7, 1, 0x10000, 0x10000},      // ends exactly at the page end
        {0x10000, 8, 1, 0x11000, 0x11000},      // starts a page
        {0x10000 + 84, 7, 2, 0x10000, 0x11000}, // straddles two pages
        {0x10000 + 84, 0, 1, 0x10000, 0x10000}, {0x10000 + 84, 8, 1, 0x11000, 0x11000},
    };
    for (const Case& c : cases) {
        uintptr_t pages[2];
        // The address is made up, so SyncPages may calculate with it but must not read through it.
        unsigned n =
            MappedBlockCache::SyncPages(reinterpret_cast<void*>(c.base), c.block, 4096, pages);
        EXPECT_EQ(n, c.count) << c.block;
        EXPECT_EQ(pages[0], c.first);
        EXPECT_EQ(pages[1], c.second);
    }
}

TEST(MappedBlockCache, ReadOnlyImageIsNeverChanged) {
    testsupport::TempDir dir;
    std::string path = dir.file("ro.po");
    Device::ProDOSOrderDiskImage::Create(path.c_str(), 16);
    std::string before = testsupport::readFile(path);
    {
        auto device =
            BlockDevice::Open(path.c_str(), File::ReadOnly, Device::kImageTypeProDOSOrder);
        auto cache = BlockCache::Create(device);
        unsigned char bytes[512] = {9};
        EXPECT_THROW(cache->write(1, bytes), Pellix::Exception);
        EXPECT_THROW(cache->zeroBlock(1), Pellix::Exception);
        EXPECT_THROW(cache->markDirty(1), Pellix::Exception);
        cache->acquire(1);
        EXPECT_THROW(cache->release(1, 1), Pellix::Exception);
        EXPECT_THROW(cache->release(1, 2), Pellix::Exception);
        unsigned char out[512];
        cache->read(1, out);
        EXPECT_EQ(out[0], 0);
    }
    EXPECT_EQ(testsupport::readFile(path), before);
}

TEST(BlockDevice, EachFlatImageMakesItsCache) {
    testsupport::TempDir dir;
    auto po = Device::ProDOSOrderDiskImage::Create(dir.file("a.po").c_str(), 280);
    auto dos = Device::DOSOrderDiskImage::Create(dir.file("a.do").c_str(), 280);
    EXPECT_NE(dynamic_cast<MappedBlockCache*>(po->createBlockCache().get()), nullptr);
    auto cache = dos->createBlockCache();
    EXPECT_EQ(poolSize(cache), 17u);
    // Through the DOS-order cache a block lands in its two sectors of the file.
    unsigned char bytes[512];
    std::memset(bytes, 0x61, 256);
    std::memset(bytes + 256, 0x62, 256);
    cache->write(2, bytes);
    // Dropping the cache writes the held block back, and the file is read only after cache and
    // device are both gone.
    cache.reset();
    dos.reset();
    std::string file = testsupport::readFile(dir.file("a.do"));
    // The halves lie in descending sectors: the first half of block 2 is at byte 2816, the second
    // at 2560.
    EXPECT_EQ(file[11 * 256], 0x61);
    EXPECT_EQ(file[10 * 256], 0x62);
}
