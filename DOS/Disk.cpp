#include "DOS/Disk.h"

#include "Device/BlockDevice.h"
#include "Pellix/Exception.h"
#include "Pellix/Printable.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <set>

namespace DOS {

namespace {

constexpr unsigned kSectorSize = SectorReader::kSectorSize;
constexpr unsigned kPairsOffset = 0x0C;
// The pairs run to the sector's end: the last starts at 0x0C + 2 * 121 = 254 and takes bytes 254
// and 255.
constexpr unsigned kPairsPerList = 122;
constexpr unsigned kListOffsetField = 0x05;

std::string where(SectorAddress a) {
    char text[32];
    std::snprintf(text, sizeof text, "T%u S%u", unsigned(a.track), unsigned(a.sector));
    return text;
}

std::string fileLabel(const FileEntry& file) {
    return "file \"" + Pellix::Printable(file.name()) + "\" (catalog " +
           where(file.catalogSector()) + " entry " + std::to_string(file.entryIndex()) + ")";
}

// A sector that can be a track/sector list of a disk whose sectors `contains` takes: the first
// of its file (no offset), its link and every pair on the disk.
template <class Contains> bool plausibleList(const uint8_t* sector, Contains&& contains) {
    if (sector[kListOffsetField] != 0 || sector[kListOffsetField + 1] != 0)
        return false;
    SectorAddress next{sector[1], sector[2]};
    if (next.track != 0 && !contains(next))
        return false;
    // A hole passes too: its pair, T0 S0, is inside the range, so a sparse file can still count.
    for (unsigned i = 0; i < kPairsPerList; ++i)
        if (!contains({sector[kPairsOffset + 2 * i], sector[kPairsOffset + 2 * i + 1]}))
            return false;
    return true;
}

// Block reads for VTOC::Find: a failure is "not there".
auto blockReader(Device::BlockDevice& device) {
    // The lambda keeps a reference, so the device must outlive it; both callers use it within one
    // expression.
    return [&device](unsigned block, uint8_t* out) {
        try {
            if (block >= device.blocks())
                return false;
            device.read(block, out);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
}

} // namespace

// _listBudget is declared after _tracks and _reader, so both are ready when it is computed: 35
// tracks of 16 sectors give 560.
Disk::Disk(SectorReader reader, const VTOC& vtoc)
    : _reader(std::move(reader)), _vtoc(vtoc), _tracks(vtoc.tracks()),
      _listBudget(_tracks * _reader.sectorsPerTrack()) {
    ReadCatalog(_reader, _vtoc, _catalog, _files, &_damage);
    // Files are mapped in catalog order and share _listBudget, so when it runs out it is the later
    // files that are cut.
    for (FileEntry& file : _files)
        mapFile(file);
}

bool Disk::Probe(const std::shared_ptr<Device::BlockDevice>& device, std::string* problem) {
    if (!device) {
        if (problem)
            *problem = "no device";
        return false;
    }
    return VTOC::Find(blockReader(*device), problem).has_value();
}

std::shared_ptr<Disk> Disk::Open(std::shared_ptr<Device::BlockDevice> device) {
    if (!device)
        throw Pellix::Exception("DOS::Disk::Open: No device.");
    std::string problem;
    std::optional<VTOC> vtoc = VTOC::Find(blockReader(*device), &problem);
    if (!vtoc)
        throw Pellix::Exception("DOS::Disk::Open: No DOS 3.3 volume: " + problem + ".");
    // Sector 0 of a track lies in the same place in both orders, so the VTOC reads alike in
    // both; the rest of the catalog and the lists do not. The container's own order wins
    // unless the other one plainly reads better: what the file is named says nothing of how
    // a 32-sector volume lies in it.
    const unsigned spt = vtoc->sectorsPerTrack();
    SectorReader container(device, SectorOrder::Container, spt);
    SectorReader swapped(device, SectorOrder::Swapped, spt);
    if (Score(swapped, *vtoc) > Score(container, *vtoc))
        return std::make_shared<Disk>(std::move(swapped), *vtoc);
    return std::make_shared<Disk>(std::move(container), *vtoc);
}

void Disk::ReadCatalog(const SectorReader& reader, const VTOC& vtoc,
                       std::vector<SectorAddress>& catalog, std::vector<FileEntry>& files,
                       std::vector<std::string>* damage) {
    auto note = [damage](std::string line) {
        if (damage)
            damage->push_back(std::move(line));
    };
    auto contains = [&](SectorAddress a) {
        return a.track < vtoc.tracks() && a.sector < reader.sectorsPerTrack();
    };
    // Starting with the VTOC in the set makes a link back to it count as a repeat. Since no sector
    // enters twice, the loop ends on any chain.
    std::set<SectorAddress> seen{VTOC::kAddress};
    SectorAddress next = vtoc.catalog();
    uint8_t sector[kSectorSize];
    // A chain ends at a link to track 0, whatever its sector byte.
    while (next.track != 0) {
        if (!contains(next)) {
            note("catalog: link to " + where(next) + " past the disk; the catalog ends there");
            return;
        }
        if (!seen.insert(next).second) {
            note("catalog: link to " + where(next) +
                 (next == VTOC::kAddress ? " (the VTOC)" : ", already read (a loop)") +
                 "; the catalog ends there");
            return;
        }
        try {
            reader.read(next, sector);
        } catch (const Pellix::Exception& e) {
            note("catalog: " + where(next) + " unreadable (" + e.what() +
                 "); the catalog ends there");
            return;
        }
        catalog.push_back(next);
        for (unsigned i = 0; i < FileEntry::kEntriesPerSector; ++i) {
            const uint8_t* entry = sector + FileEntry::kFirstEntry + i * FileEntry::kEntrySize;
            // 0: never used; 0xFF: deleted (the list's track moved to the name's last byte).
            if (entry[0] == 0 || entry[0] == 0xFF)
                continue;
            // i counts skipped slots as well, so the index gives the entry's true place in the
            // sector.
            files.emplace_back(entry, next, i);
        }
        next = {sector[1], sector[2]};
    }
}

unsigned Disk::Score(const SectorReader& reader, const VTOC& vtoc) {
    std::vector<SectorAddress> catalog;
    std::vector<FileEntry> files;
    ReadCatalog(reader, vtoc, catalog, files, nullptr);
    auto contains = [&](SectorAddress a) {
        return a.track < vtoc.tracks() && a.sector < reader.sectorsPerTrack();
    };
    unsigned points = static_cast<unsigned>(catalog.size());
    uint8_t sector[kSectorSize];
    for (const FileEntry& file : files) {
        // Only a first list the mapping would walk counts: on the disk, not the VTOC nor a
        // catalog sector, and readable.
        const SectorAddress list = file.trackSectorList();
        if (list.track == 0 || !contains(list) || list == VTOC::kAddress ||
            std::find(catalog.begin(), catalog.end(), list) != catalog.end())
            continue;
        try {
            reader.read(list, sector);
        } catch (const Pellix::Exception&) {
            continue;
        }
        points += plausibleList(sector, contains);
    }
    return points;
}

// An error from the list walk leaves the size at 0 and skips measuring, so no data sector is read
// for a file whose extent is unknown.
void Disk::mapFile(FileEntry& file) {
    mapLists(file);
    if (file._error)
        return;
    try {
        measure(file);
    } catch (const Pellix::Exception& e) {
        // With size 0, read returns 0 bytes at any offset; error() is what tells this file from an
        // empty one.
        file._error = EIO;
        file._size = 0;
        note(fileLabel(file) + ": contents unreadable (" + e.what() + ")");
    }
}

void Disk::mapLists(FileEntry& file) {
    // Kept per file, so two files may share a list sector without it counting as a loop; the
    // shared budget bounds the total work instead.
    std::set<SectorAddress> seen;
    SectorAddress next = file.trackSectorList();
    uint8_t sector[kSectorSize];
    std::string damage;
    while (next.track != 0 && damage.empty()) {
        if (!contains(next)) {
            damage = "list link to " + where(next) + " past the disk";
            break;
        }
        if (next == VTOC::kAddress ||
            std::find(_catalog.begin(), _catalog.end(), next) != _catalog.end()) {
            damage = "list link to " + where(next) +
                     (next == VTOC::kAddress ? ", the VTOC" : ", a catalog sector");
            break;
        }
        if (!seen.insert(next).second) {
            damage = "list link to " + where(next) + ", already read (a loop)";
            break;
        }
        // Tested after the loop check, so a chain that repeats itself is reported as a loop. The
        // budget is charged before the read, so a failed read uses it up too.
        if (_listBudget == 0) {
            damage = "the disk's lists hold more sectors than the disk";
            break;
        }
        --_listBudget;
        try {
            _reader.read(next, sector);
        } catch (const Pellix::Exception& e) {
            // Not damage to work around: the file's extent is not known, so it is not served.
            file._error = EIO;
            damage = "list " + where(next) + " unreadable (" + e.what() + ")";
            break;
        }
        // Pairs are appended in chain order, so a pair's place in _data is its sector number in
        // the file: pair 5 of the second list gets index 122 + 5 = 127.
        file._lists.push_back(next);
        for (unsigned i = 0; i < kPairsPerList; ++i) {
            SectorAddress pair{sector[kPairsOffset + 2 * i], sector[kPairsOffset + 2 * i + 1]};
            if (!pair.isNull() && !contains(pair)) {
                damage = "list " + where(next) + " names " + where(pair) + ", past the disk";
                // This leaves only the inner loop; the non-empty damage then stops the outer one.
                // Pairs already appended stay, and the file's data ends with them.
                break;
            }
            file._data.push_back(pair);
        }
        next = {sector[1], sector[2]};
    }
    // The data ends after the last sector in use; zero pairs before it are holes.
    while (!file._data.empty() && file._data.back().isNull())
        file._data.pop_back();
    // Each full list adds 122 pairs, so a file of 3 sectors without holes has just dropped 119;
    // this asks for their memory back.
    file._data.shrink_to_fit();
    if (!damage.empty()) {
        file._damage = damage;
        note(fileLabel(file) + ": " + damage +
             (file._error ? "; the file is not served" : "; its data ends there"));
    }
}

// With one data sector, a Basic file has 256 - 2 = 254 bytes after its header, so a stated length
// of 300 is noted in _damage and 254 returned.
uint64_t Disk::header(FileEntry& file, unsigned length, uint64_t available) {
    if (length <= available)
        return length;
    note(fileLabel(file) + ": its header gives " + std::to_string(length) +
         " bytes, its data holds " + std::to_string(available) + "; it ends there");
    return available;
}

void Disk::measure(FileEntry& file) {
    const uint64_t raw = file.rawSize();
    uint8_t sector[kSectorSize];
    // Needs at least one data sector. The tests on raw below ensure it: raw is a multiple of 256,
    // so it is either 0 or large enough. The first sector can itself be a hole, and its header
    // then reads as zeros.
    auto first = [&] {
        if (file._data[0].isNull())
            std::memset(sector, 0, sizeof sector);
        else
            _reader.read(file._data[0], sector);
    };
    switch (file.contentKind()) {
    case ContentKind::Raw:
        file._size = raw;
        break;
    case ContentKind::Basic:
        file._offset = 2;
        if (raw >= 2) {
            first();
            file._size = header(file, sector[0] | sector[1] << 8, raw - 2);
        }
        break;
    case ContentKind::Binary:
        file._offset = 4;
        if (raw >= 4) {
            first();
            file._loadAddress = sector[0] | sector[1] << 8;
            file._size = header(file, sector[2] | sector[3] << 8, raw - 4);
        }
        break;
    case ContentKind::Text: {
        // Sequential text ends at its first zero; a random-access file holds records after
        // it, and then reads as everything up to its last non-zero byte.
        uint64_t firstZero = raw, end = 0;
        // firstZero equal to raw means no zero found yet, as a real one lies below it. end is one
        // past the last non-zero byte.
        for (size_t i = 0; i < file._data.size(); ++i) {
            if (file._data[i].isNull()) {
                firstZero = std::min<uint64_t>(firstZero, uint64_t(i) * kSectorSize);
                continue;
            }
            _reader.read(file._data[i], sector);
            // Every text sector of the disk is scanned at start-up: the first zero by memchr,
            // the last non-zero byte from the sector's end, never byte by byte throughout.
            if (firstZero == raw) {
                if (const void* zero = std::memchr(sector, 0, kSectorSize))
                    firstZero = uint64_t(i) * kSectorSize +
                                static_cast<unsigned>(static_cast<const uint8_t*>(zero) - sector);
            }
            unsigned last = kSectorSize;
            while (last > 0 && sector[last - 1] == 0)
                --last;
            if (last > 0)
                end = uint64_t(i) * kSectorSize + last;
        }
        // Text of 300 bytes with only zeros after it gives firstZero = 300 and end = 300:
        // sequential, size 300. A further record whose last non-zero byte is at 520 makes end 521,
        // so the file is random-access with size 521. Text without any zero has both equal to raw.
        file._randomAccess = end > firstZero;
        file._size = file._randomAccess ? end : firstZero;
        break;
    }
    }
}

size_t Disk::read(const FileEntry& file, void* buffer, size_t length, uint64_t offset) const {
    if (offset >= file.size())
        return 0;
    const uint64_t count = std::min<uint64_t>(length, file.size() - offset);
    const bool text = file.contentKind() == ContentKind::Text;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t position = file.contentOffset() + offset;
    uint64_t done = 0;
    uint8_t sector[kSectorSize];
    // Each pass copies from one sector. For a binary file, offset 250 and length 10 start at
    // position 254: 2 bytes come from the first sector and 8 from the second.
    while (done < count) {
        const size_t index = static_cast<size_t>(position / kSectorSize);
        const unsigned within = static_cast<unsigned>(position % kSectorSize);
        const unsigned chunk =
            static_cast<unsigned>(std::min<uint64_t>(kSectorSize - within, count - done));
        // The size never reaches past the last data sector, so index is in range.
        const SectorAddress address = file._data[index];
        if (address.isNull()) {
            std::memset(out + done, 0, chunk);
        } else {
            _reader.read(address, sector);
            std::memcpy(out + done, sector + within, chunk);
        }
        // One byte in gives one byte out, so sizes and offsets hold for converted text: 0x8D
        // becomes 0x0D, then a line feed.
        if (text) {
            for (unsigned k = 0; k < chunk; ++k) {
                uint8_t c = out[done + k] & 0x7F;
                out[done + k] = c == '\r' ? '\n' : c;
            }
        }
        done += chunk;
        position += chunk;
    }
    return static_cast<size_t>(count);
}

std::vector<uint8_t> Disk::readRaw(const FileEntry& file) const {
    // The vector starts zeroed, so holes need no write. No text conversion is done here.
    std::vector<uint8_t> bytes(static_cast<size_t>(file.rawSize()));
    for (size_t i = 0; i < file._data.size(); ++i) {
        if (!file._data[i].isNull())
            _reader.read(file._data[i], bytes.data() + i * kSectorSize);
    }
    return bytes;
}

} // namespace DOS
