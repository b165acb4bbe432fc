#include "tools/lib/DOSBuilder.h"

#include "tools/lib/ProDOSBuilder.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace Tools {

namespace {

constexpr unsigned kSector = 256;
// A list sector has 12 bytes of header and then its pairs: 12 + 2 * 122 = 256.
constexpr unsigned kPairs = 122;
constexpr unsigned kCatalogTrack = 17;
constexpr unsigned kEntries = 7;
// Seven entries after an 11-byte header fill a catalog sector: 11 + 7 * 35 = 256.
constexpr unsigned kEntrySize = 35;

} // namespace

DOSBuilder::DOSBuilder(unsigned tracks, unsigned volumeNumber, unsigned sectorsPerTrack)
    : _tracks(tracks), _volume(volumeNumber), _sectors(sectorsPerTrack) {}

size_t DOSBuilder::offsetOf(unsigned track, unsigned sector, unsigned within) const {
    return (size_t(track) * _sectors + sector) * kSector + within;
}

// The files sit in a deque because its push_back leaves references to earlier elements valid,
// which a vector would not.
DOSBuilder::File& DOSBuilder::addFile(const std::string& name, uint8_t type,
                                      const std::string& data) {
    File f;
    f.name = name;
    f.type = type;
    f.data = data;
    _files.push_back(std::move(f));
    return _files.back();
}

// The newline is replaced before the high bit is set, so '\n' is stored as 0x8D and 'A' as 0xC1.
std::string DOSBuilder::EncodeText(const std::string& text) {
    std::string out;
    for (char c : text)
        out.push_back(static_cast<char>((c == '\n' ? '\r' : c) | 0x80));
    return out;
}

DOSBuilder::File& DOSBuilder::addText(const std::string& name, const std::string& text) {
    // The zero that ends the text comes with the padding of the last sector, unless the text
    // fills it exactly; then the next sector holds it.
    std::string data = EncodeText(text);
    // A text of 255 bytes therefore takes one sector, and one of 256 bytes takes two.
    data.push_back('\0');
    return addFile(name, 0x00, data);
}

DOSBuilder::File& DOSBuilder::addRandomText(const std::string& name, unsigned recordLength,
                                            const std::map<unsigned, std::string>& records) {
    std::string data;
    for (const auto& [number, text] : records) {
        std::string record = EncodeText(text + "\n");
        // The carriage return counts towards the length, so a record length of 100 leaves room for
        // 99 characters.
        if (record.size() > recordLength)
            throw std::runtime_error("DOSBuilder: record longer than its length");
        // Records lie at number * length and the gaps between them are zeros: with length 100,
        // record 5 starts at byte 500 and the data grows to 600.
        size_t at = size_t(number) * recordLength;
        if (data.size() < at + recordLength)
            data.resize(at + recordLength, '\0');
        std::copy(record.begin(), record.end(), data.begin() + at);
    }
    File& f = addFile(name, 0x00, data);
    // The holes are worked out in build() from the final data, so only the wish for them is
    // recorded here.
    f.holesForZeroSectors = true;
    return f;
}

DOSBuilder::File& DOSBuilder::addBinary(const std::string& name, unsigned loadAddress,
                                        const std::string& bytes) {
    // Both header words are stored low byte first, so load address 0x0803 becomes 03 08. The
    // header is part of the file's data, and the program bytes start at offset 4 of the first
    // sector.
    std::string data;
    data.push_back(static_cast<char>(loadAddress & 0xFF));
    data.push_back(static_cast<char>(loadAddress >> 8 & 0xFF));
    data.push_back(static_cast<char>(bytes.size() & 0xFF));
    data.push_back(static_cast<char>(bytes.size() >> 8 & 0xFF));
    return addFile(name, 0x04, data + bytes);
}

DOSBuilder::File& DOSBuilder::addBasic(const std::string& name, uint8_t type,
                                       const std::string& program) {
    std::string data;
    data.push_back(static_cast<char>(program.size() & 0xFF));
    data.push_back(static_cast<char>(program.size() >> 8 & 0xFF));
    return addFile(name, type, data + program);
}

std::vector<uint8_t> DOSBuilder::build() {
    if (_tracks <= kCatalogTrack || _tracks > 50)
        throw std::runtime_error("DOSBuilder: a disk has 18 to 50 tracks");
    if (_sectors != 16 && _sectors != 32)
        throw std::runtime_error("DOSBuilder: a track has 16 or 32 sectors");
    if (catalogSectors == 0 || catalogSectors >= _sectors)
        throw std::runtime_error("DOSBuilder: the catalog holds 1 to sectorsPerTrack - 1 sectors");
    std::vector<uint8_t> image(size_t(_tracks) * _sectors * kSector, 0);
    std::vector<bool> used(size_t(_tracks) * _sectors, false);
    auto index = [&](DOSSector s) { return size_t(s.track) * _sectors + s.sector; };
    for (unsigned s = 0; s < _sectors; ++s) {
        for (unsigned t = 0; t < 3; ++t)
            used[index({t, s})] = true;
        used[index({kCatalogTrack, s})] = true;
    }
    std::vector<DOSSector> order;
    for (unsigned t = kCatalogTrack + 1; t < _tracks; ++t)
        for (unsigned s = _sectors; s-- > 0;)
            order.push_back({t, s});
    for (unsigned t = kCatalogTrack; t-- > 3;)
        for (unsigned s = _sectors; s-- > 0;)
            order.push_back({t, s});
    size_t nextFree = 0;
    unsigned lastTrack = kCatalogTrack;
    auto allocate = [&]() {
        while (nextFree < order.size() && used[index(order[nextFree])])
            ++nextFree;
        if (nextFree == order.size())
            throw std::runtime_error("DOSBuilder: the files do not fit on the disk");
        DOSSector s = order[nextFree];
        used[index(s)] = true;
        lastTrack = s.track;
        return s;
    };

    std::vector<DOSSector> chain;
    for (unsigned k = 0; k < catalogSectors; ++k)
        chain.push_back({kCatalogTrack, _sectors - 1 - k});
    for (unsigned k = 0; k < catalogSectors; ++k) {
        DOSSector link = k + 1 < catalogSectors ? chain[k + 1] : DOSSector{0, 0};
        if (auto it = catalogLinks.find(k); it != catalogLinks.end())
            link = it->second;
        image[offsetOf(chain[k].track, chain[k].sector, 1)] = static_cast<uint8_t>(link.track);
        image[offsetOf(chain[k].track, chain[k].sector, 2)] = static_cast<uint8_t>(link.sector);
    }

    _placements.clear();
    std::vector<DOSSector> freed;
    unsigned slot = 0;
    for (const File& f : _files) {
        slot += f.skipEntries;
        if (slot >= catalogSectors * kEntries)
            throw std::runtime_error("DOSBuilder: the catalog is full");
        if (f.name.size() > 30)
            throw std::runtime_error("DOSBuilder: a name holds at most 30 bytes");
        Placement p;
        p.catalog = chain[slot / kEntries];
        p.entryIndex = slot % kEntries;
        ++slot;

        const unsigned count = static_cast<unsigned>((f.data.size() + kSector - 1) / kSector);
        std::set<unsigned> holes = f.holes;
        for (unsigned h : holes) {
            if (h >= count)
                throw std::runtime_error("DOSBuilder: a hole past the data");
        }
        auto zero = [&](unsigned i) {
            size_t end = std::min(f.data.size(), size_t(i + 1) * kSector);
            return std::all_of(f.data.begin() + size_t(i) * kSector, f.data.begin() + end,
                               [](char c) { return c == 0; });
        };
        for (unsigned i = 0; i < count; ++i) {
            if (f.holesForZeroSectors && zero(i))
                holes.insert(i);
            if (holes.count(i) && !zero(i))
                throw std::runtime_error("DOSBuilder: a hole over data that is not zero");
        }
        const unsigned lists = std::max(1u, (count + kPairs - 1) / kPairs);
        unsigned highestPair = count;
        if (!f.pairs.empty())
            highestPair = std::max(highestPair, f.pairs.rbegin()->first + 1);
        if (highestPair > lists * kPairs)
            throw std::runtime_error("DOSBuilder: a forced pair past the lists");
        unsigned dataUsed = 0;
        for (unsigned k = 0; k < lists; ++k) {
            p.lists.push_back(allocate());
            for (unsigned i = k * kPairs; i < count && i < (k + 1) * kPairs; ++i) {
                if (holes.count(i)) {
                    p.data.push_back({0, 0});
                    continue;
                }
                DOSSector s = allocate();
                ++dataUsed;
                size_t end = std::min(f.data.size(), size_t(i + 1) * kSector);
                std::copy(f.data.begin() + size_t(i) * kSector, f.data.begin() + end,
                          image.begin() + offsetOf(s.track, s.sector));
                p.data.push_back(s);
            }
        }
        for (unsigned k = 0; k < lists; ++k) {
            const DOSSector list = p.lists[k];
            DOSSector link = k + 1 < lists ? p.lists[k + 1] : DOSSector{0, 0};
            if (auto it = f.listLinks.find(k); it != f.listLinks.end())
                link = it->second;
            image[offsetOf(list.track, list.sector, 1)] = static_cast<uint8_t>(link.track);
            image[offsetOf(list.track, list.sector, 2)] = static_cast<uint8_t>(link.sector);
            image[offsetOf(list.track, list.sector, 5)] = static_cast<uint8_t>(k * kPairs & 0xFF);
            image[offsetOf(list.track, list.sector, 6)] = static_cast<uint8_t>(k * kPairs >> 8);
            for (unsigned j = 0; j < kPairs; ++j) {
                unsigned i = k * kPairs + j;
                DOSSector pair = i < p.data.size() ? p.data[i] : DOSSector{0, 0};
                if (auto it = f.pairs.find(i); it != f.pairs.end())
                    pair = it->second;
                image[offsetOf(list.track, list.sector, 0x0C + 2 * j)] =
                    static_cast<uint8_t>(pair.track);
                image[offsetOf(list.track, list.sector, 0x0D + 2 * j)] =
                    static_cast<uint8_t>(pair.sector);
            }
        }

        uint8_t* entry =
            &image[offsetOf(p.catalog.track, p.catalog.sector, 0x0B + p.entryIndex * kEntrySize)];
        const DOSSector first = f.listPointer.value_or(p.lists[0]);
        entry[0] = static_cast<uint8_t>(first.track);
        entry[1] = static_cast<uint8_t>(first.sector);
        entry[2] = static_cast<uint8_t>((f.type & 0x7F) | (f.locked ? 0x80 : 0));
        for (unsigned i = 0; i < 30; ++i)
            entry[3 + i] = static_cast<uint8_t>((i < f.name.size() ? f.name[i] : ' ') | 0x80);
        const unsigned stored = f.storedSectors.value_or(lists + dataUsed);
        entry[0x21] = static_cast<uint8_t>(stored & 0xFF);
        entry[0x22] = static_cast<uint8_t>(stored >> 8 & 0xFF);
        if (f.deleted) {
            entry[0x20] = entry[0];
            entry[0] = 0xFF;
            freed.insert(freed.end(), p.lists.begin(), p.lists.end());
            for (const DOSSector& s : p.data) {
                if (s.track || s.sector)
                    freed.push_back(s);
            }
        }
        _placements.push_back(std::move(p));
    }
    for (const DOSSector& s : freed)
        used[index(s)] = false;

    const size_t vtoc = offsetOf(kCatalogTrack, 0);
    const DOSSector catalog = vtocCatalog.value_or(chain[0]);
    image[vtoc + 0x00] = 0x04;
    image[vtoc + 0x01] = static_cast<uint8_t>(catalog.track);
    image[vtoc + 0x02] = static_cast<uint8_t>(catalog.sector);
    image[vtoc + 0x03] = 3;
    image[vtoc + 0x06] = static_cast<uint8_t>(_volume);
    image[vtoc + 0x27] = kPairs;
    image[vtoc + 0x30] = static_cast<uint8_t>(lastTrack);
    image[vtoc + 0x31] = 1;
    image[vtoc + 0x34] = static_cast<uint8_t>(vtocTracks.value_or(_tracks));
    image[vtoc + 0x35] = static_cast<uint8_t>(vtocSectorsPerTrack.value_or(_sectors));
    image[vtoc + 0x36] = 0x00;
    image[vtoc + 0x37] = 0x01;
    _free = 0;
    // A track's four bytes are one big-endian word whose top bits stand for its sectors,
    // sector s at bit s of them.
    for (unsigned t = 0; t < _tracks; ++t) {
        uint32_t bits = 0;
        for (unsigned s = 0; s < _sectors; ++s) {
            if (!used[index({t, s})]) {
                bits |= 1u << s;
                ++_free;
            }
        }
        const uint32_t word = bits << (32 - _sectors);
        for (unsigned k = 0; k < 4; ++k)
            image[vtoc + 0x38 + 4 * t + k] = static_cast<uint8_t>(word >> (24 - 8 * k));
    }

    for (const Poke& poke : pokes)
        image.at(offsetOf(poke.track, poke.sector, poke.offset)) = poke.value;
    return image;
}

std::vector<uint8_t> DOSBuilder::buildProDOSOrder() {
    return _sectors == 16 ? ProDOSBuilder::ProDOSOrder(build()) : build();
}

std::vector<uint8_t> DOSBuilder::Halves(const std::vector<uint8_t>& first,
                                        const std::vector<uint8_t>& second) {
    if (first.size() != second.size() || first.size() % kSector != 0)
        throw std::runtime_error("DOSBuilder: the halves of a disk are volumes of one size");
    std::vector<uint8_t> disk(first.size() * 2);
    for (size_t s = 0; s < first.size() / kSector; ++s) {
        std::copy_n(first.begin() + s * kSector, kSector, disk.begin() + s * 2 * kSector);
        std::copy_n(second.begin() + s * kSector, kSector, disk.begin() + (s * 2 + 1) * kSector);
    }
    return disk;
}

std::vector<uint8_t> DOSBuilder::InsideProDOS(std::vector<uint8_t> prodos,
                                              const std::vector<std::vector<uint8_t>>& volumes) {
    constexpr size_t kBlock = 512;
    size_t bytes = 0;
    for (const auto& v : volumes)
        bytes += v.size();
    if (prodos.size() < 3 * kBlock || bytes > prodos.size() || bytes % kBlock != 0)
        throw std::runtime_error("DOSBuilder: the DOS volumes do not fit the ProDOS volume");
    const uint8_t* header = &prodos[2 * kBlock];
    const size_t bitmap = size_t(header[0x27] | header[0x28] << 8) * kBlock;
    size_t at = prodos.size() - bytes;
    for (size_t block = at / kBlock; block < prodos.size() / kBlock; ++block) {
        uint8_t& bits = prodos.at(bitmap + block / 8);
        const uint8_t bit = static_cast<uint8_t>(0x80 >> (block % 8));
        if (!(bits & bit))
            throw std::runtime_error("DOSBuilder: a ProDOS file owns a block of the DOS volumes");
        bits = static_cast<uint8_t>(bits & ~bit);
    }
    for (const auto& v : volumes) {
        std::copy(v.begin(), v.end(), prodos.begin() + static_cast<std::ptrdiff_t>(at));
        at += v.size();
    }
    return prodos;
}

void DOSBuilder::write(const std::string& path) {
    // Building comes before opening, so when build() throws, an existing file at the path is not
    // truncated.
    std::vector<uint8_t> image = build();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    if (!out)
        throw std::runtime_error("DOSBuilder: cannot write " + path);
}

} // namespace Tools
