#include "DOS/DiskWriter.h"

#include "DOS/Check.h"
#include "Device/BlockDevice.h"
#include "Pellix/Exception.h"
#include "Pellix/Printable.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

namespace DOS {

namespace {

constexpr unsigned kSectorSize = SectorReader::kSectorSize;
constexpr unsigned kPairsOffset = 0x0C;
constexpr unsigned kPairsPerList = VTOC::kPairsPerList;
constexpr unsigned kNameOffset = 0x03;
constexpr unsigned kTypeOffset = 0x02;
constexpr unsigned kCountOffset = 0x21;
// A removed entry keeps its list's track in the name's last byte, 0xFF in its place.
constexpr unsigned kRemovedTrackOffset = 0x20;
constexpr uint8_t kRemoved = 0xFF;
constexpr uint8_t kLockBit = 0x80;

[[noreturn]] void fail(const std::string& what, int error) {
    throw Pellix::POSIXException("DOS: " + what, error);
}

std::string shown(std::string_view name) {
    return "\"" + Pellix::Printable(std::string(name)) + "\"";
}

unsigned listsFor(size_t dataSectors) {
    return std::max<unsigned>(
        1, static_cast<unsigned>((dataSectors + kPairsPerList - 1) / kPairsPerList));
}

bool allZero(const uint8_t* bytes) {
    return std::all_of(bytes, bytes + kSectorSize, [](uint8_t b) { return b == 0; });
}

} // namespace

DiskWriter::DiskWriter(std::shared_ptr<Device::BlockDevice> device)
    : _device(std::move(device)), _order(SectorOrder::Container), _sectorsPerTrack(16) {
    if (!_device)
        fail("no device", EINVAL);
    if (_device->readOnly())
        fail("the image cannot be written", EROFS);
    std::shared_ptr<Disk> disk = Disk::Open(_device);
    _order = disk->order();
    _sectorsPerTrack = disk->sectorsPerTrack();
    if (uint64_t(_device->blocks()) * 2 < uint64_t(disk->tracks()) * _sectorsPerTrack)
        fail("the image is shorter than its VTOC's " + std::to_string(disk->tracks()) +
                 " tracks; it can only be mounted read-only",
             EROFS);
    const CheckReport report = Check::Run(*disk);
    if (!report.sound())
        fail("the volume has problems (pellix_dos --check names them; the first: " +
                 report.problems.front() + "); it can only be mounted read-only",
             EROFS);
    _disk = std::move(disk);
}

const FileEntry& DiskWriter::file(EntryPlace place) const {
    for (const FileEntry& f : _disk->files())
        if (PlaceOf(f) == place)
            return f;
    fail("no file at catalog T" + std::to_string(place.catalog.track) + " S" +
             std::to_string(place.catalog.sector) + " entry " + std::to_string(place.index),
         ENOENT);
}

const FileEntry* DiskWriter::find(std::string_view name) const {
    for (const FileEntry& f : _disk->files())
        if (f.name() == name)
            return &f;
    return nullptr;
}

void DiskWriter::ValidateName(std::string_view name) {
    if (name.empty())
        fail("a DOS file name cannot be empty", EINVAL);
    if (name.size() > FileEntry::kNameLength)
        fail("a DOS file name holds at most 30 characters: " + shown(name), ENAMETOOLONG);
    const unsigned char first = static_cast<unsigned char>(name[0]);
    if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')))
        fail("a DOS file name starts with a letter: " + shown(name), EINVAL);
    if (name.back() == ' ')
        fail("a DOS file name cannot end in a space: " + shown(name), EINVAL);
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E)
            fail("a DOS file name holds only printable ASCII: " + shown(name), EINVAL);
        if (c == ',')
            fail("a DOS file name cannot hold a comma: " + shown(name), EINVAL);
    }
}

void DiskWriter::readSector(SectorAddress address, uint8_t* buffer) const {
    _disk->readSector(address, buffer);
}

void DiskWriter::writeSector(SectorAddress address, const uint8_t* buffer) {
    if (_failed)
        fail("an earlier write failed; no more changes", EIO);
    if (!_disk->contains(address) || address.isNull())
        fail("sector " + std::to_string(address.track) + "/" + std::to_string(address.sector) +
                 " is not one to write",
             EIO);
    unsigned block = 0, half = 0;
    SectorReader::Locate(address, _order, &block, &half, _sectorsPerTrack);
    try {
        uint8_t bytes[Device::kBlockSize];
        _device->read(block, bytes);
        std::memcpy(bytes + half * kSectorSize, buffer, kSectorSize);
        _device->write(block, bytes);
    } catch (const std::exception& e) {
        _failed = true;
        const auto* posix = dynamic_cast<const Pellix::POSIXException*>(&e);
        fail(std::string("cannot write block ") + std::to_string(block) + ": " + e.what(),
             posix && posix->error() ? posix->error() : EIO);
    }
}

void DiskWriter::reload() {
    uint8_t sector[kSectorSize];
    readSector(VTOC::kAddress, sector);
    _disk = std::make_shared<Disk>(SectorReader(_device, _order, _sectorsPerTrack), VTOC(sector));
}

void DiskWriter::sync() {
    try {
        _device->sync();
    } catch (const std::exception& e) {
        _failed = true;
        fail(std::string("cannot sync: ") + e.what(), EIO);
    }
}

std::vector<SectorAddress> DiskWriter::allocate(uint8_t* vtoc, unsigned count) const {
    std::vector<SectorAddress> taken;
    if (count == 0)
        return taken;
    const int tracks = static_cast<int>(_disk->tracks());
    const int catalogTrack = VTOC::kAddress.track;
    int direction = vtoc[VTOC::kDirectionOffset] == 0xFF ? -1 : 1;
    int track = vtoc[VTOC::kLastTrackOffset];
    if (track <= 0 || track >= tracks)
        track = catalogTrack;
    // Each side of track 17 once, the current one first, from where DOS left off.
    for (int side = 0; side < 2 && taken.size() < count; ++side) {
        for (; track > 0 && track < tracks && taken.size() < count; track += direction) {
            for (int sector = static_cast<int>(_sectorsPerTrack) - 1;
                 sector >= 0 && taken.size() < count; --sector) {
                const SectorAddress a{static_cast<uint8_t>(track), static_cast<uint8_t>(sector)};
                if (track == catalogTrack || !VTOC::IsFree(vtoc, a, _sectorsPerTrack))
                    continue;
                VTOC::SetFree(vtoc, a, _sectorsPerTrack, false);
                taken.push_back(a);
            }
            if (taken.size() == count)
                break;
        }
        if (taken.size() == count)
            break;
        direction = -direction;
        track = catalogTrack + direction;
    }
    if (taken.size() < count)
        fail("the disk is full", ENOSPC);
    vtoc[VTOC::kLastTrackOffset] = taken.back().track;
    vtoc[VTOC::kDirectionOffset] = direction > 0 ? 0x01 : 0xFF;
    return taken;
}

unsigned DiskWriter::freeEntries() const {
    // Every entry of the chain that is not a file's is free: never used, or removed.
    return static_cast<unsigned>(_disk->catalogSectors().size() * FileEntry::kEntriesPerSector -
                                 _disk->files().size());
}

template <class Change> void DiskWriter::changeEntry(EntryPlace place, Change&& change) {
    uint8_t sector[kSectorSize];
    readSector(place.catalog, sector);
    change(sector + FileEntry::kFirstEntry + place.index * FileEntry::kEntrySize);
    writeSector(place.catalog, sector);
}

template <class Writes> void DiskWriter::writing(Writes&& writes) {
    try {
        writes();
    } catch (...) {
        reload();
        throw;
    }
    reload();
}

EntryPlace DiskWriter::create(std::string_view name, uint8_t typeByte) {
    ValidateName(name);
    if (find(name))
        fail(shown(name) + " exists", EEXIST);
    // The first entry free in chain order, never used or removed, as DOS takes one.
    std::optional<EntryPlace> place;
    uint8_t sector[kSectorSize];
    for (const SectorAddress& a : _disk->catalogSectors()) {
        readSector(a, sector);
        for (unsigned i = 0; i < FileEntry::kEntriesPerSector && !place; ++i) {
            const uint8_t first = sector[FileEntry::kFirstEntry + i * FileEntry::kEntrySize];
            if (first == 0 || first == kRemoved)
                place = EntryPlace{a, i};
        }
        if (place)
            break;
    }
    if (!place)
        fail("the catalog is full", ENOSPC);
    uint8_t vtoc[kSectorSize];
    readSector(VTOC::kAddress, vtoc);
    const SectorAddress list = allocate(vtoc, 1).front();

    writing([&] {
        writeSector(VTOC::kAddress, vtoc);
        const uint8_t empty[kSectorSize] = {};
        writeSector(list, empty);
        changeEntry(*place, [&](uint8_t* entry) {
            std::memset(entry, 0, FileEntry::kEntrySize);
            entry[0] = list.track;
            entry[1] = list.sector;
            entry[kTypeOffset] = typeByte;
            FileEntry::StoreName(entry + kNameOffset, name);
            entry[kCountOffset] = 1;
        });
    });
    return *place;
}

bool DiskWriter::HeaderFits(uint8_t typeByte, const std::vector<uint8_t>& raw) {
    const ContentKind kind = FileEntry::KindOf(FileEntry::LetterOf(typeByte));
    const size_t offset = kind == ContentKind::Binary ? 4 : kind == ContentKind::Basic ? 2 : 0;
    if (offset == 0 || raw.empty())
        return true;
    // The data reads as whole sectors, zeros after the bytes.
    auto byte = [&](size_t i) -> unsigned { return i < raw.size() ? raw[i] : 0; };
    const unsigned length = byte(offset - 2) | byte(offset - 1) << 8;
    const uint64_t whole = (raw.size() + kSectorSize - 1) / kSectorSize * kSectorSize;
    return length <= whole - offset;
}

void DiskWriter::setRaw(EntryPlace place, const std::vector<uint8_t>& raw,
                        std::optional<uint8_t> typeByte) {
    const FileEntry& f = file(place);
    if (f.error() || !f.damage().empty())
        fail("file " + shown(f.name()) + " is damaged", EIO);
    const uint8_t oldType = f.typeByte();
    const uint8_t newType = typeByte.value_or(oldType);
    if (!HeaderFits(newType, raw))
        fail("the length in the header of " + shown(f.name()) + " reaches past its data", EINVAL);
    const ContentKind oldKind = f.contentKind();
    const bool viaText =
        newType != oldType && (oldKind == ContentKind::Binary || oldKind == ContentKind::Basic);
    const std::vector<SectorAddress> oldData = f.dataSectors();
    const std::vector<SectorAddress> oldLists = f.listSectors();
    const size_t count = (raw.size() + kSectorSize - 1) / kSectorSize;
    const unsigned listCount = listsFor(count);
    if (uint64_t(count) > uint64_t(_disk->tracks()) * _sectorsPerTrack)
        fail("the file is larger than the disk", EFBIG);

    auto content = [&](size_t i, uint8_t* out) {
        std::memset(out, 0, kSectorSize);
        const size_t from = i * kSectorSize;
        if (from < raw.size())
            std::memcpy(out, raw.data() + from, std::min<size_t>(kSectorSize, raw.size() - from));
    };

    // Which data sectors are kept, which are to be taken, which stay holes.
    std::vector<SectorAddress> data(count);
    std::vector<size_t> wanted; // indexes of data sectors to take
    uint8_t bytes[kSectorSize];
    for (size_t i = 0; i < count; ++i) {
        const SectorAddress old = i < oldData.size() ? oldData[i] : SectorAddress{};
        if (!old.isNull()) {
            data[i] = old;
            continue;
        }
        content(i, bytes);
        if (i < oldData.size() && i + 1 < count && allZero(bytes))
            continue;
        wanted.push_back(i);
    }
    const size_t keptLists = std::min<size_t>(oldLists.size(), listCount);
    const unsigned newLists = listCount - static_cast<unsigned>(keptLists);
    const unsigned taking = static_cast<unsigned>(wanted.size()) + newLists;
    if (taking > freeSectors())
        fail("no room on the disk for " + std::to_string(taking) + " more sectors", ENOSPC);

    uint8_t vtoc[kSectorSize];
    readSector(VTOC::kAddress, vtoc);
    const std::vector<SectorAddress> taken = allocate(vtoc, taking);
    std::vector<SectorAddress> lists(oldLists.begin(), oldLists.begin() + keptLists);
    for (unsigned k = 0; k < newLists; ++k)
        lists.push_back(taken[k]);
    for (size_t k = 0; k < wanted.size(); ++k)
        data[wanted[k]] = taken[newLists + k];
    std::vector<SectorAddress> freed;
    for (size_t i = count; i < oldData.size(); ++i)
        if (!oldData[i].isNull())
            freed.push_back(oldData[i]);
    for (size_t k = keptLists; k < oldLists.size(); ++k)
        freed.push_back(oldLists[k]);

    const bool shrinking = count < oldData.size();
    writing([&] {
        if (viaText)
            changeEntry(place, [&](uint8_t* entry) { entry[kTypeOffset] = oldType & kLockBit; });
        if (taking)
            writeSector(VTOC::kAddress, vtoc);
        std::vector<bool> isNew(count, false);
        for (size_t i : wanted)
            isNew[i] = true;
        bool firstWritten = false;
        auto writeData = [&](size_t i) {
            if (data[i].isNull())
                return;
            content(i, bytes);
            if (!isNew[i]) {
                uint8_t old[kSectorSize];
                readSector(data[i], old);
                if (std::memcmp(old, bytes, kSectorSize) == 0)
                    return;
            }
            writeSector(data[i], bytes);
        };
        for (size_t i = 0; i < count; ++i) {
            if (i == 0 && !isNew[0])
                continue;
            writeData(i);
            firstWritten = firstWritten || i == 0;
        }
        if (count > 0 && !firstWritten && shrinking) {
            writeData(0);
            firstWritten = true;
        }
        // The lists: new ones first (nothing reaches them yet), then the ones already linked.
        auto listBytes = [&](size_t k, uint8_t* out) {
            if (k < oldLists.size())
                readSector(lists[k], out);
            else
                std::memset(out, 0, kSectorSize);
            const SectorAddress next = k + 1 < lists.size() ? lists[k + 1] : SectorAddress{};
            out[1] = next.track;
            out[2] = next.sector;
            const unsigned offset = static_cast<unsigned>(k * kPairsPerList);
            out[5] = static_cast<uint8_t>(offset & 0xFF);
            out[6] = static_cast<uint8_t>(offset >> 8);
            for (unsigned p = 0; p < kPairsPerList; ++p) {
                const size_t i = k * kPairsPerList + p;
                const SectorAddress pair = i < count ? data[i] : SectorAddress{};
                out[kPairsOffset + 2 * p] = pair.track;
                out[kPairsOffset + 2 * p + 1] = pair.sector;
            }
        };
        for (size_t k = lists.size(); k-- > keptLists;) {
            listBytes(k, bytes);
            writeSector(lists[k], bytes);
        }
        for (size_t k = keptLists; k-- > 0;) {
            uint8_t old[kSectorSize];
            readSector(lists[k], old);
            listBytes(k, bytes);
            if (std::memcmp(old, bytes, kSectorSize) != 0)
                writeSector(lists[k], bytes);
        }
        if (count > 0 && !firstWritten)
            writeData(0);
        unsigned used = static_cast<unsigned>(lists.size());
        for (const SectorAddress& a : data)
            used += !a.isNull();
        if (used != f.storedSectorCount() || newType != oldType)
            changeEntry(place, [&](uint8_t* entry) {
                entry[kTypeOffset] = newType;
                entry[kCountOffset] = static_cast<uint8_t>(used & 0xFF);
                entry[kCountOffset + 1] = static_cast<uint8_t>(used >> 8);
            });
        if (!freed.empty()) {
            readSector(VTOC::kAddress, vtoc);
            for (const SectorAddress& a : freed)
                VTOC::SetFree(vtoc, a, _sectorsPerTrack, true);
            writeSector(VTOC::kAddress, vtoc);
        }
    });
}

void DiskWriter::remove(EntryPlace place) {
    const FileEntry& f = file(place);
    if (f.locked())
        fail(shown(f.name()) + " is locked", EPERM);
    std::vector<SectorAddress> freed = f.listSectors();
    for (const SectorAddress& a : f.dataSectors())
        if (!a.isNull())
            freed.push_back(a);
    const SectorAddress list = f.trackSectorList();
    writing([&] {
        changeEntry(place, [&](uint8_t* entry) {
            entry[kRemovedTrackOffset] = list.track;
            entry[0] = kRemoved;
        });
        uint8_t vtoc[kSectorSize];
        readSector(VTOC::kAddress, vtoc);
        for (const SectorAddress& a : freed)
            VTOC::SetFree(vtoc, a, _sectorsPerTrack, true);
        writeSector(VTOC::kAddress, vtoc);
    });
}

void DiskWriter::rename(EntryPlace place, std::string_view name) {
    ValidateName(name);
    const FileEntry& f = file(place);
    if (f.locked())
        fail(shown(f.name()) + " is locked", EPERM);
    const FileEntry* other = find(name);
    if (other && PlaceOf(*other) != place)
        fail(shown(name) + " exists", EEXIST);
    writing([&] {
        changeEntry(place,
                    [&](uint8_t* entry) { FileEntry::StoreName(entry + kNameOffset, name); });
    });
}

void DiskWriter::setTypeByte(EntryPlace place, uint8_t typeByte) {
    const FileEntry& f = file(place);
    if (!HeaderFits(typeByte, _disk->readRaw(f)))
        fail("the data of " + shown(f.name()) + " holds less than the length its header would give",
             EINVAL);
    writing([&] { changeEntry(place, [&](uint8_t* entry) { entry[kTypeOffset] = typeByte; }); });
}

} // namespace DOS
