#include "DOS/DOSWritableVolume.h"

#include "DOS/DOSVolume.h"
#include "DOS/DOSWritableFile.h"
#include "DOS/FileContent.h"
#include "FS/NapsName.h"
#include "Pellix/Exception.h"
#include "Pellix/Log.h"
#include "Pellix/Printable.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/xattr.h>

namespace DOS {

namespace {

constexpr uint8_t kLockBit = 0x80;
constexpr uint8_t kBinaryBits = 0x04;
constexpr FS::NodeId kPlaceMask = 0xFFFFFFFF;

[[noreturn]] void fail(const std::string& what, int error) {
    throw Pellix::POSIXException("DOS: " + what, error);
}

std::string shown(std::string_view name) {
    return "\"" + Pellix::Printable(std::string(name)) + "\"";
}

// What a name asked for stands for: the DOS name and the types a NAPS suffix gives.
struct Meant {
    std::string name;
    std::optional<uint8_t> typeBits;
    std::optional<unsigned> auxType;
};

Meant parse(std::string_view name) {
    const std::optional<FS::NapsName> naps = FS::NapsName::Parse(name);
    if (!naps)
        return {std::string(name), std::nullopt, std::nullopt};
    if (naps->resourceFork)
        fail("a DOS file has no resource fork: " + shown(name), EINVAL);
    const std::optional<uint8_t> bits = FileEntry::TypeBitsOfProDOS(naps->fileType);
    if (!bits)
        fail("ProDOS type $" + std::to_string(naps->fileType) + " has no DOS type: " + shown(name),
             EINVAL);
    return {std::string(naps->base), bits, naps->auxType};
}

// The load address a B file of `typeBits` keeps, from the aux type asked for; any other kind
// takes only the aux type it maps to already.
unsigned addressFor(uint8_t typeBits, std::optional<unsigned> auxType, unsigned current) {
    const char letter = FileEntry::LetterOf(typeBits);
    if (letter == 'B')
        return auxType.value_or(current);
    if (auxType && *auxType != (letter == 'A' ? 0x0801u : 0u))
        fail("only a B file keeps an aux type (its load address)", EINVAL);
    return current;
}

bool typesMatch(const Meant& meant, const FileEntry& file) {
    if (meant.typeBits && FileEntry::LetterOf(*meant.typeBits) != file.typeLetter())
        return false;
    return !meant.auxType || *meant.auxType == file.prodosAuxType();
}

} // namespace

DOSWritableVolume::DOSWritableVolume(std::shared_ptr<Device::BlockDevice> device)
    : _writer(std::make_unique<DiskWriter>(std::move(device))), _mounted(::time(nullptr)) {}

DOSWritableVolume::~DOSWritableVolume() {
    try {
        _writer->sync();
    } catch (const std::exception&) {
        // What could not be made durable was reported by the last sync a caller asked for.
    }
}

std::string DOSWritableVolume::name() const {
    return "DOS 3.3 Volume " + std::to_string(_writer->disk()->vtoc().volumeNumber());
}

FS::NodeId DOSWritableVolume::idOf(const FileEntry& file) {
    const FS::NodeId place = DOSVolume::IdOf(file);
    const auto removed = _removed.find(place);
    return removed == _removed.end() ? place : place | FS::NodeId(removed->second) << 32;
}

const FileEntry& DOSWritableVolume::fileOf(FS::NodeId id) {
    for (const FileEntry& file : _writer->disk()->files())
        if (DOSVolume::IdOf(file) == (id & kPlaceMask) && idOf(file) == id)
            return file;
    fail("node " + std::to_string(id) + " is gone", ENOENT);
}

FS::NodeInfo DOSWritableVolume::describe(const FileEntry& file) {
    FS::NodeInfo info;
    info.id = idOf(file);
    info.kind = FS::NodeKind::File;
    info.size = file.size();
    info.blocks = (uint64_t(file.sectorsUsed()) + 1) / 2;
    info.permissions = file.locked() ? 0444 : 0644;
    const auto modified = _modified.find(info.id);
    info.accessed = info.modified = info.changed =
        modified == _modified.end() ? _mounted : modified->second;
    return info;
}

FS::NodeInfo DOSWritableVolume::info(FS::NodeId id) {
    Lock hold(_lock);
    if (id != FS::kRootId)
        return describe(fileOf(id));
    FS::NodeInfo info;
    info.id = id;
    info.kind = FS::NodeKind::Directory;
    info.permissions = 0755;
    info.links = 2;
    const size_t catalog = _writer->disk()->catalogSectors().size();
    info.size = uint64_t(catalog) * SectorReader::kSectorSize;
    info.blocks = (catalog + 1) / 2;
    info.accessed = info.modified = info.changed = _mounted;
    return info;
}

std::shared_ptr<const FS::Directory> DOSWritableVolume::directory(FS::NodeId id) {
    Lock hold(_lock);
    if (id != FS::kRootId) {
        fileOf(id);
        fail("a file is not a directory", ENOTDIR);
    }
    if (!_listing) {
        std::vector<FS::Directory::Stored> stored;
        for (const FileEntry& file : _writer->disk()->files())
            stored.push_back({file.name(), idOf(file), FS::NodeKind::File,
                              FS::ListedTypes{file.prodosType(), file.prodosAuxType()}});
        _listing = std::make_shared<const FS::Directory>(stored);
    }
    return _listing;
}

const FileEntry* DOSWritableVolume::find(FS::NodeId parent, std::string_view name) {
    if (parent != FS::kRootId)
        fail("a file is not a directory", ENOTDIR);
    // A DOS name is one with its letter case: the listing's lookup, which also takes a name
    // in another case, is taken only for the name it shows.
    auto exact = [&](std::string_view shownName) -> const FileEntry* {
        const FS::DirectoryEntry* entry = directory(FS::kRootId)->find(shownName);
        if (!entry || entry->name != shownName)
            return nullptr;
        return &fileOf(entry->id);
    };
    if (const FileEntry* file = exact(name))
        return file;
    std::optional<Meant> meant;
    try {
        meant = parse(name);
    } catch (const Pellix::POSIXException&) {
        return nullptr;
    }
    if (!meant->typeBits)
        return nullptr;
    const FileEntry* file = exact(meant->name);
    return file && typesMatch(*meant, *file) ? file : nullptr;
}

std::optional<FS::NodeInfo> DOSWritableVolume::lookup(FS::NodeId parent, std::string_view name) {
    Lock hold(_lock);
    const FileEntry* file = find(parent, name);
    if (!file)
        return std::nullopt;
    return describe(*file);
}

std::unique_ptr<FS::OpenFile> DOSWritableVolume::open(FS::NodeId id) {
    Lock hold(_lock);
    if (id == FS::kRootId)
        fail("the catalog is a directory", EISDIR);
    const FileEntry& file = fileOf(id);
    if (file.error())
        fail("file " + shown(file.name()) + " is unreadable", file.error());
    return std::make_unique<DOSWritableFile>(*this, id);
}

std::vector<std::string> DOSWritableVolume::attributeNames(FS::NodeId id) {
    Lock hold(_lock);
    if (id == FS::kRootId)
        return {};
    return DOSVolume::AttributeNames(fileOf(id));
}

std::optional<uint64_t> DOSWritableVolume::attribute(FS::NodeId id, std::string_view name,
                                                     std::string* value) {
    Lock hold(_lock);
    if (id == FS::kRootId)
        return std::nullopt;
    std::optional<std::string> found = DOSVolume::AttributeValue(fileOf(id), name);
    if (!found)
        return std::nullopt;
    const uint64_t length = found->size();
    if (value)
        *value = std::move(*found);
    return length;
}

FS::VolumeStats DOSWritableVolume::stats() {
    Lock hold(_lock);
    FS::VolumeStats stats = DOSVolume::StatsOf(*_writer->disk());
    stats.readOnly = false;
    return stats;
}

uint64_t DOSWritableVolume::diskBytes() const {
    const Disk& disk = *_writer->disk();
    return uint64_t(disk.tracks()) * disk.sectorsPerTrack() * SectorReader::kSectorSize;
}

void DOSWritableVolume::refresh() {
    Lock hold(_lock);
    try {
        _writer->reload();
    } catch (const std::exception& e) {
        // What was read last is served on.
        Pellix::Log::Error("pellix_dos: the changed image cannot be read again: %s\n",
                           Pellix::Printable(e.what()).c_str());
    }
    changed();
}

std::string DOSWritableVolume::content(const FileEntry& file) {
    std::string bytes(static_cast<size_t>(file.size()), '\0');
    bytes.resize(_writer->disk()->read(file, bytes.data(), bytes.size(), 0));
    return bytes;
}

void DOSWritableVolume::store(const FileEntry& file, uint8_t typeByte, unsigned address,
                              const std::string& bytes) {
    const EntryPlace place = DiskWriter::PlaceOf(file);
    const uint8_t oldTypeByte = file.typeByte(); // `file` goes with the first change
    const bool sameKind = FileEntry::LetterOf(typeByte) == file.typeLetter();
    std::optional<std::vector<uint8_t>> raw;
    if (!sameKind || address != file.loadAddress() || bytes != content(file))
        raw = FileContent::Encode(FileEntry::KindOf(FileEntry::LetterOf(typeByte)), address, bytes);
    if (raw)
        _writer->setRaw(place, *raw, typeByte);
    else if (typeByte != oldTypeByte)
        _writer->setTypeByte(place, typeByte);
    changed();
}

FS::NodeInfo DOSWritableVolume::create(FS::NodeId parent, std::string_view name, unsigned) {
    Lock hold(_lock);
    if (parent != FS::kRootId)
        fail("a file is not a directory", ENOTDIR);
    const Meant meant = parse(name);
    DiskWriter::ValidateName(meant.name);
    const uint8_t bits = meant.typeBits.value_or(kBinaryBits);
    const unsigned address = addressFor(bits, meant.auxType, kDefaultAddress);
    // The empty contents of the kind (a header for B, A and I) go in as the file is made, so
    // that a B file keeps its address from the start.
    const std::vector<uint8_t> raw =
        FileContent::Encode(FileEntry::KindOf(FileEntry::LetterOf(bits)), address, {});
    if (!raw.empty() && _writer->freeSectors() < 2)
        fail("the disk is full", ENOSPC);
    const EntryPlace place = _writer->create(meant.name, bits);
    changed();
    if (!raw.empty()) {
        try {
            _writer->setRaw(place, raw);
        } catch (...) {
            try {
                _writer->remove(place);
            } catch (const std::exception&) {
                // Its sectors stay marked used: leaked, which the check allows.
            }
            throw;
        }
    }
    const FileEntry& made = _writer->file(place);
    _modified[idOf(made)] = ::time(nullptr);
    return describe(made);
}

void DOSWritableVolume::unlink(FS::NodeId parent, std::string_view name) {
    Lock hold(_lock);
    const FileEntry* file = find(parent, name);
    if (!file)
        fail("no " + shown(name), ENOENT);
    // DOS frees a file's sectors with its entry. An opener of the file goes on naming it by
    // its number, which no file has any more: it gets ENOENT, never the sectors' next owner.
    const FS::NodeId id = idOf(*file);
    const FS::NodeId place = DOSVolume::IdOf(*file);
    _writer->remove(DiskWriter::PlaceOf(*file));
    ++_removed[place];
    _modified.erase(id);
    changed();
}

void DOSWritableVolume::rename(FS::NodeId parent, std::string_view name, FS::NodeId newParent,
                               std::string_view newName) {
    Lock hold(_lock);
    const FileEntry* moving = find(parent, name);
    if (!moving)
        fail("no " + shown(name), ENOENT);
    if (newParent != FS::kRootId)
        fail("a file is not a directory", ENOTDIR);
    const Meant target = parse(newName);
    DiskWriter::ValidateName(target.name);
    if (moving->locked())
        fail(shown(moving->name()) + " is locked", EPERM);
    const FileEntry* replaced = _writer->find(target.name);
    if (replaced && DiskWriter::PlaceOf(*replaced) == DiskWriter::PlaceOf(*moving))
        replaced = nullptr;
    if (replaced && replaced->locked())
        fail(shown(replaced->name()) + " is locked", EPERM);
    // New types, and the contents stored for them, are checked before anything changes.
    const uint8_t bits = target.typeBits.value_or(moving->typeByte() & ~kLockBit);
    const unsigned address = addressFor(bits, target.auxType, moving->loadAddress());
    const std::string bytes = content(*moving);
    if (target.typeBits)
        FileContent::Encode(FileEntry::KindOf(FileEntry::LetterOf(bits)), address, bytes);
    const EntryPlace place = DiskWriter::PlaceOf(*moving);
    if (replaced) {
        const FS::NodeId replacedPlace = DOSVolume::IdOf(*replaced);
        _modified.erase(idOf(*replaced));
        _writer->remove(DiskWriter::PlaceOf(*replaced));
        ++_removed[replacedPlace];
    }
    _writer->rename(place, target.name);
    changed();
    if (target.typeBits)
        store(_writer->file(place), bits, address, bytes);
}

FS::NodeInfo DOSWritableVolume::setAttributes(FS::NodeId id, const FS::NodeChanges& changes) {
    Lock hold(_lock);
    if (id == FS::kRootId) {
        if (changes.size)
            fail("the catalog is a directory", EISDIR);
        return info(id);
    }
    const FileEntry& file = fileOf(id);
    if (changes.size) {
        if (file.locked())
            fail(shown(file.name()) + " is locked", EACCES);
        std::string bytes = content(file);
        if (*changes.size > diskBytes())
            fail("larger than the disk", EFBIG);
        bytes.resize(static_cast<size_t>(*changes.size), '\0');
        store(file, file.typeByte(), file.loadAddress(), bytes);
        _modified[id] = ::time(nullptr);
    }
    if (changes.permissions) {
        const FileEntry& now = fileOf(id);
        const uint8_t typeByte =
            (*changes.permissions & 0222) ? now.typeByte() & ~kLockBit : now.typeByte() | kLockBit;
        if (typeByte != now.typeByte()) {
            _writer->setTypeByte(DiskWriter::PlaceOf(now), typeByte);
            changed();
        }
    }
    if (changes.modified)
        _modified[id] = *changes.modified;
    return describe(fileOf(id));
}

void DOSWritableVolume::setAttribute(FS::NodeId id, std::string_view name, std::string_view value,
                                     int flags) {
    Lock hold(_lock);
    if (id == FS::kRootId)
        fail("the catalog has no attributes", ENOTSUP);
    const FileEntry& file = fileOf(id);
    const std::optional<std::string> current = DOSVolume::AttributeValue(file, name);
    if ((flags & XATTR_CREATE) && current)
        fail("'" + std::string(name) + "' exists", EEXIST);
    if ((flags & XATTR_REPLACE) && !current)
        fail("no '" + std::string(name) + "'", ENODATA);
    // Setting an attribute to what it is (a copy between two mounts) changes nothing.
    if (current && *current == value)
        return;
    const uint8_t lock = file.typeByte() & kLockBit;
    std::optional<uint8_t> bits;
    std::optional<unsigned> auxType;
    if (name == DOSVolume::kFileType) {
        if (value.size() != 1 || !(bits = FileEntry::TypeBitsOf(value[0])))
            fail("a DOS file type is one of the letters T I A B S R a b", EINVAL);
    } else if (name == DOSVolume::kProDOSFileType) {
        if (value.size() != 1 ||
            !(bits = FileEntry::TypeBitsOfProDOS(static_cast<uint8_t>(value[0]))))
            fail("that ProDOS type has no DOS type", EINVAL);
    } else if (name == DOSVolume::kProDOSAuxType) {
        if (value.size() != 2)
            fail("an aux type is two bytes, low byte first", EINVAL);
        bits = file.typeByte() & ~kLockBit;
        auxType = unsigned(static_cast<uint8_t>(value[0])) |
                  unsigned(static_cast<uint8_t>(value[1])) << 8;
    } else if (name == DOSVolume::kLocked) {
        if (value != "1" && value != "0")
            fail("dos.Locked is 1 or 0", EINVAL);
        const uint8_t typeByte =
            value == "1" ? file.typeByte() | kLockBit : file.typeByte() & ~kLockBit;
        if (typeByte != file.typeByte()) {
            _writer->setTypeByte(DiskWriter::PlaceOf(file), typeByte);
            changed();
        }
        return;
    } else {
        fail("'" + std::string(name) + "' cannot be set", ENOTSUP);
    }
    if (file.locked())
        fail(shown(file.name()) + " is locked", EACCES);
    const unsigned address =
        addressFor(*bits, auxType, file.loadAddress() ? file.loadAddress() : kDefaultAddress);
    store(file, *bits | lock, address, content(file));
}

void DOSWritableVolume::removeAttribute(FS::NodeId id, std::string_view name) {
    Lock hold(_lock);
    if (id == FS::kRootId)
        fail("the catalog has no attributes", ENODATA);
    const FileEntry& file = fileOf(id);
    if (name == DOSVolume::kLocked && file.locked()) {
        _writer->setTypeByte(DiskWriter::PlaceOf(file), file.typeByte() & ~kLockBit);
        changed();
        return;
    }
    if (DOSVolume::AttributeValue(file, name))
        fail("'" + std::string(name) + "' belongs to every file of its type", ENOTSUP);
    fail("no '" + std::string(name) + "'", ENODATA);
}

void DOSWritableVolume::sync() {
    Lock hold(_lock);
    _writer->sync();
}

size_t DOSWritableVolume::read(FS::NodeId id, uint64_t offset, void* buffer, size_t size) {
    Lock hold(_lock);
    const FileEntry& file = fileOf(id);
    return _writer->disk()->read(file, buffer, size, offset);
}

size_t DOSWritableVolume::write(FS::NodeId id, uint64_t offset, const void* data, size_t size) {
    Lock hold(_lock);
    const FileEntry& file = fileOf(id);
    if (file.locked())
        fail(shown(file.name()) + " is locked", EACCES);
    if (size == 0)
        return 0;
    const uint64_t disk = diskBytes();
    if (offset > disk || size > disk - offset)
        fail("larger than the disk", EFBIG);
    std::string bytes = content(file);
    if (bytes.size() < offset + size)
        bytes.resize(static_cast<size_t>(offset + size), '\0');
    std::memcpy(bytes.data() + offset, data, size);
    store(file, file.typeByte(), file.loadAddress(), bytes);
    _modified[id] = ::time(nullptr);
    return size;
}

uint64_t DOSWritableVolume::size(FS::NodeId id) {
    Lock hold(_lock);
    return fileOf(id).size();
}

} // namespace DOS
