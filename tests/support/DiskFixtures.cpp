/*
 * Builds small disk images in memory for tests: single volumes in DOS 3.3, HFS and CP/M layouts,
 * and two kinds of partitioned disk. Every image starts as zeros and just the fields set here
 * differ, so an unset link or count reads as 0. The partitioned builders lay their volumes back to
 * back behind a fixed area and append each start block to `starts` when it is given.
 */
#include "support/DiskFixtures.h"

#include <algorithm>
#include <cstring>

namespace testsupport {

namespace {

constexpr size_t kBlock = 512;

void put16be(uint8_t* p, unsigned v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32be(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void put32le(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Text longer than `max` is cut; shorter text gets no padding and leaves the bytes after it as
// they were.
void putText(uint8_t* p, const std::string& s, size_t max) {
    std::memcpy(p, s.data(), std::min(s.size(), max));
}

} // namespace

// Sectors are 256 bytes, 16 to a track: track 17, sector 0 is at (17 * 16 + 0) * 256 = 69632.
uint8_t* dosSector(std::vector<uint8_t>& dosOrder, unsigned track, unsigned sector) {
    return dosOrder.data() + (size_t(track) * 16 + sector) * 256;
}

std::vector<uint8_t> dos33Disk(unsigned volume) {
    std::vector<uint8_t> disk(35 * 16 * 256);
    uint8_t* v = dosSector(disk, 17, 0);
    v[0] = 4;
    v[1] = 17;
    v[2] = 15;
    v[3] = 3;
    v[6] = static_cast<uint8_t>(volume);
    v[0x27] = 122;
    v[0x30] = 18;
    v[0x31] = 1;
    v[0x34] = 35;
    v[0x35] = 16;
    v[0x36] = 0x00;
    v[0x37] = 0x01;
    // Four bitmap bytes per track, the first two covering its 16 sectors; a set bit means free.
    // Tracks 0 to 2, the catalog track 17 and HELLO's track 18 stay marked as used.
    for (unsigned t = 3; t < 35; ++t)
        if (t != 17 && t != 18) {
            v[0x38 + 4 * t] = 0xFF;
            v[0x39 + 4 * t] = 0xFF;
        }
    // Each catalog sector links to the one below it, 15 to 14 and so on; sector 1 links to 0/0,
    // which ends the chain.
    for (unsigned s = 15; s >= 1; --s) {
        uint8_t* c = dosSector(disk, 17, s);
        c[1] = s > 1 ? 17 : 0;
        c[2] = s > 1 ? static_cast<uint8_t>(s - 1) : 0;
    }
    // HELLO: a T/S list at 18/15 naming one data sector, 18/14.
    uint8_t* e = dosSector(disk, 17, 15) + 0x0B;
    e[0] = 18;
    e[1] = 15;
    e[2] = 0x02;
    std::memset(e + 3, 0xA0, 30);
    for (int i = 0; i < 5; ++i)
        e[3 + i] = static_cast<uint8_t>("HELLO"[i] | 0x80);
    // Length in sectors: the T/S list and the one data sector.
    e[0x21] = 2;
    uint8_t* list = dosSector(disk, 18, 15);
    list[0x0C] = 18;
    list[0x0D] = 14;
    uint8_t* data = dosSector(disk, 18, 14);
    data[0] = 0x01;
    data[1] = 0x08;
    return disk;
}

std::vector<uint8_t> hfsVolume(unsigned blocks, const std::string& name) {
    std::vector<uint8_t> volume(size_t(blocks) * kBlock);
    uint8_t* m = volume.data() + 2 * kBlock;
    put16be(m, 0x4244);
    const unsigned first = 16;
    // For 1600 blocks this gives 1600 - 16 - 2 = 1582. With fewer than 18 blocks the unsigned
    // subtraction would wrap.
    put16be(m + 0x12, blocks - first - 2); // allocation blocks
    put32be(m + 0x14, 512);                // their size
    put16be(m + 0x1C, first);
    // The length is not cut as the text is, so a name may have at most 27 characters.
    m[0x24] = static_cast<uint8_t>(name.size());
    putText(m + 0x25, name, 27);
    return volume;
}

std::vector<uint8_t> cpmDisk(unsigned files) {
    std::vector<uint8_t> disk(35 * 16 * 256);
    // 0xE5 marks a directory entry as unused; the directory is the 4096 bytes of track 3, room for
    // 128 entries of 32 bytes.
    std::fill(disk.begin() + 3 * 4096, disk.begin() + 4 * 4096, 0xE5);
    for (unsigned i = 0; i < files; ++i) {
        uint8_t* e = disk.data() + 3 * 4096 + 32 * i;
        std::memset(e, 0, 32);
        std::memcpy(e + 1, "FILE    TXT", 11);
        // Replaces the blank after FILE, so entry 3 is FILE3.TXT with block 5. The digit repeats
        // from the eleventh file on.
        e[5] = static_cast<uint8_t>('0' + i % 10);
        e[15] = 1;
        e[16] = static_cast<uint8_t>(2 + i);
    }
    return disk;
}

std::vector<uint8_t> apmImage(const std::vector<FixturePartition>& partitions,
                              std::vector<unsigned>* starts) {
    const unsigned mapStart = 1, mapBlocks = 63, dataStart = 64;
    size_t blocks = dataStart;
    // Partitions have to be whole blocks, since this division drops any remainder.
    for (const FixturePartition& p : partitions)
        blocks += p.bytes.size() / kBlock;
    std::vector<uint8_t> image(blocks * kBlock);
    put16be(image.data(), 0x4552);
    put16be(image.data() + 2, 512);
    put32be(image.data() + 4, static_cast<uint32_t>(blocks));
    // The map counts its own entry as well, and every entry repeats the total. Two partitions of
    // 280 blocks give 3 entries, with data starting at blocks 64 and 344.
    const unsigned entries = static_cast<unsigned>(partitions.size()) + 1;
    auto entry = [&](unsigned index, unsigned start, unsigned count, const std::string& name,
                     const std::string& type) {
        uint8_t* e = image.data() + (mapStart + index) * kBlock;
        put16be(e, 0x504D);
        put32be(e + 4, entries);
        put32be(e + 8, start);
        put32be(e + 12, count);
        putText(e + 0x10, name, 32);
        putText(e + 0x30, type, 32);
    };
    unsigned at = dataStart;
    for (size_t i = 0; i < partitions.size(); ++i) {
        unsigned count = static_cast<unsigned>(partitions[i].bytes.size() / kBlock);
        entry(static_cast<unsigned>(i), at, count, partitions[i].name, partitions[i].type);
        std::copy(partitions[i].bytes.begin(), partitions[i].bytes.end(),
                  image.begin() + size_t(at) * kBlock);
        if (starts)
            starts->push_back(at);
        at += count;
    }
    entry(entries - 1, mapStart, mapBlocks, "Apple", "Apple_partition_map");
    return image;
}

std::vector<uint8_t> microDriveImage(const std::vector<std::vector<uint8_t>>& volumes,
                                     std::vector<unsigned>* starts) {
    size_t blocks = 256;
    for (const auto& v : volumes)
        blocks += v.size() / kBlock;
    std::vector<uint8_t> image(blocks * kBlock);
    image[0] = 0xCA;
    image[1] = 0xCC;
    // The count is split over two tables of eight: 10 volumes are stored as 8 and 2.
    image[0x0C] = static_cast<uint8_t>(std::min<size_t>(volumes.size(), 8));
    image[0x0D] = static_cast<uint8_t>(volumes.size() > 8 ? volumes.size() - 8 : 0);
    unsigned at = 256;
    for (size_t i = 0; i < volumes.size(); ++i) {
        unsigned count = static_cast<unsigned>(volumes[i].size() / kBlock);
        // The second table lies 0x60 further on: volume index 9 has its start at 0x84 and its size
        // at 0xA4. More than 16 volumes would overwrite earlier entries.
        size_t chunk = i < 8 ? 0 : 0x60;
        put32le(image.data() + 0x20 + chunk + 4 * (i % 8), at);
        put32le(image.data() + 0x40 + chunk + 4 * (i % 8), count);
        std::copy(volumes[i].begin(), volumes[i].end(), image.begin() + size_t(at) * kBlock);
        if (starts)
            starts->push_back(at);
        at += count;
    }
    return image;
}

} // namespace testsupport
