#include "ProDOS/ProDOSVolume.h"

#include "Endian/Endian.h"
#include "Pellix/Exception.h"
#include "ProDOS/Disk.h"
#include "ProDOS/EntryAttributes.h"
#include "ProDOS/ProDOSOpenFile.h"
#include "ProDOS/StorageType.h"
#include "ProDOS/SubdirEntry.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace ProDOS {

namespace {

constexpr uint64_t kBlockSize = 512;
constexpr uint64_t kEntrySize = 39;
constexpr unsigned kVolumeKeyBlock = 2;
// The header or first entry of a directory block follows two 2-byte links to the previous and next
// blocks.
constexpr unsigned kHeaderOffset = 4;
[[noreturn]] void fail(const std::string& what, FS::NodeId id, int error = EIO) {
    throw Pellix::POSIXException("ProDOS: " + what + " (node " + std::to_string(id) + ")", error);
}

bool hasAttributes(unsigned storageType) {
    return IsFork(storageType) || storageType == kExtended;
}

void setTimes(FS::NodeInfo& info, time_t modification, time_t creation) {
    info.accessed = modification;
    info.modified = modification;
    info.changed = creation;
}

// A null `value` asks for the size alone.
std::optional<uint64_t> give(const void* bytes, size_t n, std::string* value) {
    if (value)
        value->assign(static_cast<const char*>(bytes), n);
    return n;
}

// The blocks the volume bit map marks free (a set bit, the first block in the high bit), counted
// over the volume's blocks only; none when a block of the map lies off the device.
unsigned countFreeBlocks(Disk& disk, const VolumeEntry& volume) {
    constexpr unsigned kBitsPerBlock = kBlockSize * 8;
    unsigned free = 0;
    unsigned char map[kBlockSize];
    for (unsigned first = 0, block = volume.bitmapPointer; first < volume.totalBlocks;
         first += kBitsPerBlock, ++block) {
        if (disk.Read(block, map) < 0)
            return 0;
        const unsigned bits = std::min(volume.totalBlocks - first, kBitsPerBlock);
        for (unsigned i = 0; i < bits / 8; ++i)
            free += static_cast<unsigned>(std::popcount(map[i]));
        if (bits % 8)
            free += static_cast<unsigned>(
                std::popcount(static_cast<unsigned char>(map[bits / 8] & (0xFF00u >> (bits % 8)))));
    }
    return free;
}

} // namespace

// readHeader() reads through _disk, so the class must declare _disk before _header: members are
// initialised in the order of their declaration.
ProDOSVolume::ProDOSVolume(std::shared_ptr<Device::BlockDevice> device)
    : _disk(Disk::OpenFile(std::move(device))), _header(readHeader()) {}

ProDOSVolume::~ProDOSVolume() = default;

// A negative result and an exception both come back as an empty header. No lock is taken here, so
// refresh() can call this before it takes its own.
std::optional<VolumeEntry> ProDOSVolume::readHeader() {
    // A damaged header leaves the name empty; the mount goes on and the root answers EIO.
    try {
        VolumeEntry header{};
        if (_disk->ReadVolume(&header, nullptr) >= 0)
            return header;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<VolumeEntry> ProDOSVolume::header() {
    std::lock_guard<std::mutex> hold(_lock);
    return _header;
}

std::string ProDOSVolume::name() const {
    std::lock_guard<std::mutex> hold(_lock);
    return _header ? std::string(_header->name, _header->nameLength) : std::string();
}

// Answers from the entries that listings have stored, else decodes the entry from disk without
// caching it. Id 1067 is 2 * 512 + 43, so it means block 2, offset 43; the last offset that leaves
// room for 39 bytes is 473.
FileEntry ProDOSVolume::entry(FS::NodeId id) {
    {
        std::lock_guard<std::mutex> hold(_lock);
        auto found = _entries.find(id);
        if (found != _entries.end())
            return found->second;
    }
    const uint64_t block = id / kBlockSize;
    const uint64_t offset = id % kBlockSize;
    // No listing hands out such a node; decoding it would read past the block.
    if (block > UINT32_MAX || offset + kEntrySize > kBlockSize)
        fail("no entry can lie there", id);
    uint8_t data[kBlockSize];
    if (_disk->Read(static_cast<unsigned>(block), data) < 0)
        fail("the entry lies past the volume", id);
    FileEntry entry{};
    entry.Load(data + offset);
    // Load() is given only the entry's bytes, so the address has to be set from the id.
    entry.address = static_cast<unsigned>(id);
    return entry;
}

uint64_t ProDOSVolume::directoryBlocks(unsigned first) {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> hold(_lock);
        auto found = _directoryBlocks.find(first);
        if (found != _directoryBlocks.end())
            return found->second;
        generation = _generation;
    }
    const uint64_t blocks = _disk->CountDirectoryBlocks(first);
    std::lock_guard<std::mutex> hold(_lock);
    // A refresh during the count has raised _generation; the count then still goes to this caller
    // but is not stored. If another thread stored one first, emplace() leaves that in place.
    if (generation == _generation)
        _directoryBlocks.emplace(first, blocks);
    return blocks;
}

// Caches the outcome of describe(), an empty one included, so an entry that stands for nothing is
// examined once per generation. The lock must be free while describe() runs, because
// directoryBlocks() takes the same non-recursive mutex.
std::optional<FS::NodeInfo> ProDOSVolume::described(FS::NodeId id, const FileEntry& entry) {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> hold(_lock);
        auto found = _described.find(id);
        if (found != _described.end())
            return found->second;
        generation = _generation;
    }
    std::optional<FS::NodeInfo> info = describe(id, entry);
    std::lock_guard<std::mutex> hold(_lock);
    if (generation == _generation)
        _described.emplace(id, info);
    return info;
}

std::optional<FS::NodeInfo> ProDOSVolume::describe(FS::NodeId id, FileEntry entry) {
    FS::NodeInfo info;
    info.id = id;
    setTimes(info, entry.modification, entry.creation);
    // The whole file's blocks, both forks and the extended key block included.
    info.blocks = entry.blocksUsed;
    if (entry.storageType == kExtended) {
        if (_disk->Normalize(entry, 0, nullptr) < 0 || !IsFork(entry.storageType))
            return std::nullopt;
    }
    if (entry.storageType == kSubdirectory) {
        uint8_t block[kBlockSize];
        if (_disk->Read(entry.keyPointer, block) < 0)
            return std::nullopt;
        SubdirEntry header{};
        header.Load(block + kHeaderOffset);
        if (header.storageType != kSubdirectoryHeader)
            return std::nullopt;
        info.kind = FS::NodeKind::Directory;
        info.permissions = EntryAttributes::Permissions(entry.access, true);
        info.links = header.fileCount + 1;
        info.size = directoryBlocks(entry.keyPointer) * kBlockSize;
        return info;
    }
    if (!IsFork(entry.storageType))
        return std::nullopt;
    info.kind = FS::NodeKind::File;
    // The lock shows, so that a copy keeping modes (cp -a) keeps it; the mount itself is
    // read-only at the kernel.
    info.permissions = EntryAttributes::Permissions(entry.access, false);
    info.links = 1;
    info.size = entry.eof;
    return info;
}

FS::NodeInfo ProDOSVolume::info(FS::NodeId id) {
    if (id == FS::kRootId) {
        const std::optional<VolumeEntry> volume = header();
        if (!volume)
            fail("the volume directory has no header", id);
        FS::NodeInfo info;
        info.id = id;
        info.kind = FS::NodeKind::Directory;
        info.permissions = EntryAttributes::Permissions(volume->access, true);
        info.links = volume->fileCount + 1;
        info.blocks = directoryBlocks(kVolumeKeyBlock);
        info.size = info.blocks * kBlockSize;
        setTimes(info, volume->modification, volume->creation);
        return info;
    }
    std::optional<FS::NodeInfo> info = described(id, entry(id));
    if (!info)
        fail("the entry stands for no file or directory the volume holds", id);
    return *info;
}

// Returns the shared listing of a directory, reading it on first use. A null pointer stored in
// _listings records a directory whose read returned an error; a node that is no directory throws
// before anything is stored.
std::shared_ptr<const ProDOSVolume::Listing> ProDOSVolume::listing(FS::NodeId id) {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> hold(_lock);
        auto found = _listings.find(id);
        if (found != _listings.end()) {
            if (!found->second)
                fail("the directory cannot be read to its end", id);
            return found->second;
        }
        generation = _generation;
    }
    std::vector<FileEntry> entries;
    int rc;
    if (id == FS::kRootId) {
        rc = _disk->ReadVolume(nullptr, &entries);
    } else {
        // entry() takes the lock itself, so this must stay outside the block above.
        const FileEntry parent = entry(id);
        if (parent.storageType != kSubdirectory)
            fail("not a directory", id, ENOTDIR);
        rc = _disk->ReadDirectory(parent.keyPointer, nullptr, &entries);
    }
    // Built outside the lock: listing a long directory holds up no other request. A listing that
    // fails for a damaged chain fails the same way each time, so that is kept too.
    std::shared_ptr<const Listing> made;
    if (rc >= 0) {
        std::vector<FS::Directory::Stored> stored;
        stored.reserve(entries.size());
        // The order of `entries` is kept, because lookup() uses a directory entry's position as an
        // index into them.
        for (const FileEntry& e : entries)
            stored.push_back(
                {std::string(e.name, e.nameLength), e.address,
                 e.storageType == kSubdirectory ? FS::NodeKind::Directory : FS::NodeKind::File});
        made = std::make_shared<const Listing>(Listing{FS::Directory(stored), std::move(entries)});
    }
    {
        // Another thread may have listed it meanwhile: all then share the first listing. One
        // read before a refresh is not kept past it.
        std::lock_guard<std::mutex> hold(_lock);
        if (generation == _generation) {
            // Must be asked before emplace(), after which the id is present either way. Only the
            // thread whose listing is stored goes on to fill _entries.
            const bool first = _listings.find(id) == _listings.end();
            made = _listings.emplace(id, made).first->second;
            if (first && made)
                for (const FileEntry& e : made->entries)
                    _entries.emplace(e.address, e);
        }
    }
    // Null here means that this read failed, or that another thread's failure was stored first.
    if (!made)
        fail("the directory cannot be read to its end", id);
    return made;
}

std::shared_ptr<const FS::Directory> ProDOSVolume::directory(FS::NodeId id) {
    std::shared_ptr<const Listing> listed = listing(id);
    // The pointer aims at the directory but shares ownership of the whole listing, so it stays
    // valid after refresh() drops the cached one.
    return std::shared_ptr<const FS::Directory>(listed, &listed->directory);
}

std::optional<FS::NodeInfo> ProDOSVolume::lookup(FS::NodeId parent, std::string_view name) {
    const std::shared_ptr<const Listing> listed = listing(parent);
    const FS::DirectoryEntry* found = listed->directory.find(name);
    if (!found)
        return std::nullopt;
    // An entry listed but standing for nothing the volume holds is not found.
    return described(found->id, listed->entries.at(found->position));
}

std::unique_ptr<FS::OpenFile> ProDOSVolume::open(FS::NodeId id) {
    if (id == FS::kRootId)
        fail("a directory", id, EISDIR);
    FileEntry fork = entry(id);
    // An extended file opens as its data fork; the resource fork is reached through attribute().
    if (fork.storageType == kExtended && _disk->Normalize(fork, 0, nullptr) < 0)
        fail("the extended key block lies past the volume", id);
    if (fork.storageType == kSubdirectory)
        fail("a directory", id, EISDIR);
    if (!IsFork(fork.storageType))
        fail("no storage type of a file", id);
    // The open file shares the disk and copies the fork's entry, so a refresh() does not alter
    // that entry under it.
    return std::make_unique<ProDOSOpenFile>(_disk, fork);
}

std::vector<std::string> ProDOSVolume::attributeNames(FS::NodeId id) {
    if (id == FS::kRootId)
        return {};
    const FileEntry e = entry(id);
    if (!hasAttributes(e.storageType))
        return {};
    return EntryAttributes::Names(e.fileType, e.auxType, e.storageType == kExtended);
}

// An empty result means the node has no such attribute, while a fork or key block that cannot be
// read throws. With a null `value` only the size is returned.
std::optional<uint64_t> ProDOSVolume::attribute(FS::NodeId id, std::string_view name,
                                                std::string* value) {
    if (id == FS::kRootId)
        return std::nullopt;
    FileEntry e = entry(id);
    if (!hasAttributes(e.storageType))
        return std::nullopt;
    if (name == kResourceForkAttribute) {
        if (e.storageType != kExtended)
            return std::nullopt;
        // The 1 selects the resource fork, so from here on e.eof is that fork's length and a size
        // request reads none of its data.
        if (_disk->Normalize(e, 1, nullptr) < 0 || !IsFork(e.storageType))
            fail("the resource fork cannot be found", id);
        if (value) {
            FS::ReadResult result;
            ProDOSOpenFile(_disk, e).read(0, e.eof, result);
            *value = result.bytes();
        }
        return e.eof;
    }
    uint8_t stored[EntryAttributes::kFinderInfoSize] = {};
    const uint8_t* finder = nullptr;
    // The extended key block is read only when Finder information is asked for; for other names
    // `finder` stays null.
    if (name == kFinderInfoAttribute && e.storageType == kExtended) {
        ExtendedEntry extended{};
        if (_disk->Normalize(e, 1, &extended) < 0 || !IsFork(e.storageType))
            fail("the extended key block cannot be read", id);
        // The two 16-byte halves are joined in this order, so `stored` must hold at least 32
        // bytes.
        std::memcpy(stored, extended.finderInfo, 16);
        std::memcpy(stored + 16, extended.extendedFinderInfo, 16);
        finder = stored;
    }
    const std::optional<std::string> found =
        EntryAttributes::Value(name, e.fileType, e.auxType, finder);
    if (!found)
        return std::nullopt;
    return give(found->data(), found->size(), value);
}

FS::VolumeStats ProDOSVolume::stats() {
    FS::VolumeStats stats;
    stats.blockSize = kBlockSize;
    // A volume without a header has no blocks to count; statfs still answers.
    const std::optional<VolumeEntry> volume = header();
    stats.blocks = volume ? volume->totalBlocks : 0;
    stats.freeBlocks = volume ? countFreeBlocks(*_disk, *volume) : 0;
    stats.availableBlocks = stats.freeBlocks;
    stats.files = 0;
    stats.freeFiles = 0xFFFFFFFFu;
    stats.nameMax = 15;
    stats.readOnly = true;
    return stats;
}

// The header is read before the lock is taken, so requests are not held up by the disk. The swap,
// the new generation and the clearing then happen under one hold: a request sees the old state or
// the new, and a listing begun at generation 7 is not stored once it is 8. If the header cannot be
// read, the old one is still replaced, by an empty one.
void ProDOSVolume::refresh() {
    std::optional<VolumeEntry> fresh = readHeader();
    std::lock_guard<std::mutex> hold(_lock);
    _header = fresh;
    ++_generation;
    _listings.clear();
    _directoryBlocks.clear();
    _entries.clear();
    _described.clear();
}

} // namespace ProDOS
