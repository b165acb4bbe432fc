#include "ProDOS/VolumeWriter.h"

#include "Device/BlockDevice.h"
#include "Endian/Endian.h"
#include "Pellix/Exception.h"
#include "ProDOS/BlockStore.h"
#include "ProDOS/DateTime.h"
#include "ProDOS/Directory.h"
#include "ProDOS/EntryRecord.h"
#include "ProDOS/ExtendedEntry.h"
#include "ProDOS/FileName.h"
#include "ProDOS/Fork.h"
#include "ProDOS/VolumeBitmap.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ProDOS {

namespace {

constexpr unsigned kBlock = 512;
constexpr unsigned kDirectoryType = 0xD;
constexpr unsigned kExtendedType = 5;
constexpr unsigned kMovingAway = EntryRecord::kMovingAway;
// Deeper than any volume of 65535 blocks can nest: a bound for walks up a damaged tree.
constexpr unsigned kMaxDepth = 65536;

// Never returns, so callers may test an optional, call this, and dereference the optional on the
// next line.
[[noreturn]] void fail(const std::string& message, int error) {
    throw Pellix::POSIXException("ProDOS: " + message, error);
}

constexpr unsigned kDestroyAccess = 0x80;
constexpr unsigned kRenameAccess = 0x40;
constexpr unsigned kWriteAccess = 0x02;

// A change of a file's bytes, forks, types or dates refused as for a file without write
// permission; of its name, or its removal, as for an immutable file.
void requireAccess(const EntryRecord& e, unsigned bit, Through through = Through::Name) {
    if ((e.access & bit) || through == Through::Handle)
        return;
    fail("'" + e.ShownName() + "' is locked", bit == kWriteAccess ? EACCES : EPERM);
}

// Whether the change sets a field the write bit guards.
bool setsGuarded(const Metadata& m) {
    return m.fileType || m.auxType || m.created || m.modified;
}

// Decodes one 8-byte fork record of an extended key block: type in the low nibble of byte 0, key
// block at 1, block count at 3, three-byte length at 5. The data fork's record is at byte 0 of the
// block, the resource fork's at 256.
ForkState readMini(const uint8_t* at) {
    return ForkState{static_cast<unsigned>(at[0] & 0x0F), LittleEndian::Read16(at, 1),
                     LittleEndian::Read16(at, 3), LittleEndian::Read24(at + 5)};
}

// Touches only these 8 bytes, so the Finder records from byte 8 on and the other fork's record
// survive a rewrite.
void writeMini(uint8_t* at, const ForkState& s) {
    std::memset(at, 0, 8);
    at[0] = static_cast<uint8_t>(s.storageType);
    LittleEndian::Write16(at, 1, static_cast<unsigned short>(s.keyPointer));
    LittleEndian::Write16(at, 3, static_cast<unsigned short>(s.blocksUsed));
    LittleEndian::Write24(at + 5, s.eof);
}

void stamp(unsigned& date, unsigned& time, time_t when) {
    DateTime d(when);
    date = d.date();
    time = d.time();
}

} // namespace

// An entry a change finds: in its directory, or detached (removed while open, kept in memory).
struct VolumeWriter::Located {
    unsigned directory = 0; // its key block; 0 for a detached file
    Directory::Item item;
    // Points at the record inside _detached, so it must not be used once that record is erased.
    EntryRecord* detached = nullptr;
};

// A decoded fork kept between requests under its address and fork number. It may be used only
// while `stored` equals the record now on the volume; keptFork() compares the two.
struct VolumeWriter::KeptFork {
    unsigned address = 0;
    unsigned fork = 0;
    // Blocks the Fork sets aside for its commit: 1 for a fork of a forked file, whose commit may
    // need a new extended key block, 0 for a plain file.
    unsigned reserve = 0;
    ForkState stored; // as the entry or the extended key block holds it
    std::unique_ptr<Fork> decoded;
};

namespace {

// Enough for the files a few writers have open at once; each kept tree holds a 128 KiB map.
constexpr size_t kKeptForks = 8;
// Locations kept at most (some 3 MiB): more than any one directory of a floppy or a hard disk
// partition holds in practice.
constexpr size_t kKeptLocations = 32768;

} // namespace

VolumeWriter::VolumeWriter(std::shared_ptr<Device::BlockDevice> device)
    : _device(std::move(device)), _total(0), _writable(false) {
    if (!_device)
        fail("no device", EINVAL);
    _opening = Check::Run(*_device);
    // Room on the host disk only for the blocks the volume spans, which are all a change
    // writes, before anything (the block cache among them) can store into the image.
    if (!_device->readOnly() && _opening.totalBlocks > 0)
        _device->reserve(_opening.totalBlocks);
    _store = std::make_unique<BlockStore>(_device);
    uint8_t block[kBlock];
    _store->read(kVolumeDirectory, block);
    const uint8_t* h = block + 4;
    if ((h[0] >> 4) != 0xF)
        fail("no volume directory header", EIO);
    _total = LittleEndian::Read16(h, 0x25);
    const unsigned bitmap = LittleEndian::Read16(h, 0x23);
    _writable = !_device->readOnly() && _opening.sound();
    if (_total == 0 || _total > _store->blocks()) {
        _writable = false;
        _total = std::min<unsigned>(_total, _store->blocks());
    }
    if (_writable && _opening.count(Finding::Kind::DuplicateEntry) +
                             _opening.count(Finding::Kind::CountAbove) +
                             _opening.count(Finding::Kind::ChainLonger) !=
                         0) {
        finishChanges();
        _opening = Check::Run(*_device);
        _writable = _opening.sound() && _opening.count(Finding::Kind::DuplicateEntry) == 0;
        // What was found on the way may have moved since.
        forgetLocations();
    }
    if (_writable)
        _bitmap = std::make_unique<VolumeBitmap>(*_store, bitmap, _total);
}

// What a stopped process left of a change, put right with one write each: a file count one
// above the entries, a directory one block longer than its entry says, and two entries of one
// file.
void VolumeWriter::finishChanges() {
    for (const Finding& f : _opening.findings) {
        // Each finding has its own try block, so one failed repair does not keep the others from
        // being done.
        try {
            if (f.kind == Finding::Kind::DuplicateEntry)
                finishMove(f.address, f.other);
            else if (f.kind == Finding::Kind::CountAbove)
                Directory(*_store, f.block, _total).recount();
            else if (f.kind == Finding::Kind::ChainLonger)
                updateDirectoryEntry(Directory(*_store, f.block, _total));
        } catch (const Pellix::Exception&) {
            // More than two entries of one file, or a refused write: the check that follows
            // still finds what is left, and the volume stays read-only.
        }
    }
}

// A move that stopped between writing the new entry and removing the old one left two entries
// of one file, the old one marked as leaving (the check reports no other pair as a move): the
// marked one goes. The blocks stay: the other entry owns them.
void VolumeWriter::finishMove(unsigned address, unsigned other) {
    Located first = locate(address);
    Located second = locate(other);
    const bool firstOld = first.item.entry.access & kMovingAway;
    if (firstOld == bool(second.item.entry.access & kMovingAway))
        fail("two entries of one file, neither marked as leaving", EIO);
    Located& gone = firstOld ? first : second;
    const Located& kept = firstOld ? second : first;
    if (kept.item.entry.storageType == kDirectoryType) {
        Directory sub(*_store, kept.item.entry.keyPointer, _total);
        if (sub.parentBlock() != kept.item.slot.block ||
            sub.parentEntryNumber() != kept.item.slot.entryNumber())
            sub.setParent(kept.item.slot.block, kept.item.slot.entryNumber(),
                          kept.item.entry.StoredName());
    }
    Directory(*_store, gone.directory, _total).removeEntry(gone.item.slot);
    forgetLocations();
}

VolumeWriter::~VolumeWriter() {
    // Files still detached are nobody's now: their blocks go back, and that is made durable.
    if (_detached.empty())
        return;
    // Each round takes one address out, so the loop ends: release() erases it on success, and the
    // handler does on failure. release() takes _lock itself, so the lock must not be held here.
    while (!_detached.empty()) {
        const unsigned address = _detached.begin()->first;
        try {
            release(address);
        } catch (const std::exception&) {
            // Left marked used: leaked, which the check allows.
            _detached.erase(address);
        }
    }
    // A destructor must not let an exception out, so a failed sync is dropped.
    try {
        _store->sync();
    } catch (const std::exception&) {
    }
}

void VolumeWriter::requireWritable() const {
    if (!_writable)
        fail(_device->readOnly() ? "the device is read-only"
                                 : "the volume failed its check; it is served read-only",
             EROFS);
}

unsigned VolumeWriter::totalBlocks() const {
    return _total;
}

unsigned VolumeWriter::freeBlocks() {
    std::lock_guard<std::mutex> hold(_lock);
    // Without a bit map nothing is allocated or released, so the count taken by the opening check
    // still holds.
    return _bitmap ? _bitmap->freeBlocks() : _opening.freeBlocks;
}

// Finds the entry at an address, which is block times 512 plus the offset in the block: 1067 is
// block 2, offset 43, the first record after the header. Addresses from kDetached up are looked up
// in memory instead. The entry's block is read on each call, so a kept location saves the
// directory walk but never supplies old contents.
VolumeWriter::Located VolumeWriter::locate(unsigned address) {
    if (address >= kDetached) {
        auto found = _detached.find(address);
        if (found == _detached.end())
            fail("no detached file " + std::to_string(address), ENOENT);
        Located out;
        out.item.entry = found->second;
        out.detached = &found->second;
        return out;
    }
    const unsigned block = address / kBlock;
    // The first 4 bytes of a directory block hold its links, and a record must end inside the
    // block. An address that breaks either rule cannot be an entry.
    if (block >= _total || address % kBlock < 4 || address % kBlock + EntryRecord::kLength > kBlock)
        fail("no entry at " + std::to_string(address), ENOENT);
    uint8_t data[kBlock];
    _store->read(block, data);
    EntryRecord entry;
    entry.Decode(data + address % kBlock);
    // Types $E and $F are directory headers, which have addresses too but are no files.
    const bool active = entry.Active() && entry.storageType < 0xE;
    auto cached = _locations.find(address);
    if (cached != _locations.end()) {
        // Every change that could take the slot out of its directory dropped the location, so
        // the same entry still there is the entry found before, in the same directory.
        if (active && entry.headerPointer == cached->second.directory &&
            sameEntry(cached->second, entry)) {
            Located found;
            found.directory = cached->second.directory;
            found.item = Directory::Item{cached->second.slot, entry};
            return found;
        }
        _locations.erase(cached);
    }
    if (!active)
        fail("no entry at " + std::to_string(address), ENOENT);
    // The entry's header pointer says which directory it claims; the walk of that directory
    // shows whether the address is one of its slots.
    Directory directory(*_store, entry.headerPointer, _total);
    std::optional<Directory::Item> item = directory.at(address);
    if (!item)
        fail("no entry at " + std::to_string(address), ENOENT);
    // The other entries come next, as a listing's stats do: one walk finds them all.
    remember(directory);
    Located found;
    found.directory = directory.key();
    found.item = *item;
    return found;
}

// Compares what identifies an entry and leaves out what ordinary writes change, such as length,
// modification date and access. The key pointer can change as a fork grows, which is why
// storeEntry() remembers the entry afresh.
bool VolumeWriter::sameEntry(const Location& l, const EntryRecord& e) {
    return l.nameLength == e.nameLength &&
           std::memcmp(l.name.data(), e.name, std::min<size_t>(e.nameLength, 16)) == 0 &&
           l.keyPointer == e.keyPointer && l.isDirectory == (e.storageType == kDirectoryType) &&
           l.createdDate == e.createdDate && l.createdTime == e.createdTime;
}

void VolumeWriter::remember(unsigned directory, const Directory::Item& item) {
    // Only an entry whose header pointer names its directory: locate() finds no other.
    if (item.entry.headerPointer != directory)
        return;
    // Both tables are emptied together; the next request for a directory walks it and fills them
    // again.
    if (_locations.size() >= kKeptLocations) {
        _locations.clear();
        _names.clear();
    }
    auto names = _names.find(directory);
    // Adds a new entry's name to a list that is already complete. Without this, lookupKept() would
    // answer that a file just created does not exist. emplace() leaves an earlier entry of the
    // same name in place.
    if (names != _names.end())
        names->second.emplace(FileName::Stored(item.entry.StoredName()), item.slot.address());
    Location l;
    l.directory = directory;
    l.slot = item.slot;
    l.nameLength = item.entry.nameLength;
    std::memcpy(l.name.data(), item.entry.name, l.name.size());
    l.keyPointer = item.entry.keyPointer;
    l.isDirectory = item.entry.storageType == kDirectoryType;
    l.createdDate = item.entry.createdDate;
    l.createdTime = item.entry.createdTime;
    _locations.insert_or_assign(item.slot.address(), l);
}

void VolumeWriter::remember(const Directory& directory) {
    const std::vector<Directory::Item> items = directory.items();
    if (items.size() > kKeptLocations)
        return;
    // Room is made for the whole directory first, so that the calls below do not empty the tables
    // halfway through. With 30000 kept and 3000 to come, 33000 is over the limit and the tables
    // start empty.
    if (_locations.size() + items.size() > kKeptLocations) {
        _locations.clear();
        _names.clear();
    }
    for (const Directory::Item& item : items)
        remember(directory.key(), item);
    // The first of two entries of one name is the one a walk finds.
    std::unordered_map<std::string, unsigned> names;
    for (const Directory::Item& item : items)
        names.emplace(FileName::Stored(item.entry.StoredName()), item.slot.address());
    // The list must hold the name of each entry of the directory, because lookupKept() takes a
    // name not in it as proof that there is no such entry.
    _names.insert_or_assign(directory.key(), std::move(names));
}

// Tries to answer a lookup without a walk. With `answered` set, the result is final, whether an
// entry or none; with it clear, the caller must walk the directory.
std::optional<Directory::Item> VolumeWriter::lookupKept(unsigned directory, const std::string& name,
                                                        bool& answered) {
    answered = false;
    auto names = _names.find(directory);
    if (names == _names.end())
        return std::nullopt;
    auto found = names->second.find(FileName::Stored(name));
    if (found == names->second.end()) {
        answered = true;
        return std::nullopt;
    }
    try {
        // locate() may rebuild or empty _names, so neither `names` nor `found` may be used after
        // this call.
        Located at = locate(found->second);
        if (at.directory == directory && FileName::Same(at.item.entry.StoredName(), name)) {
            answered = true;
            return at.item;
        }
    } catch (const Pellix::Exception&) {
        // Not where the names say: the walk decides.
    }
    return std::nullopt;
}

// Drops positions and names together, since a name list left behind would go on answering for the
// directory. It runs through all kept locations, not just those of this directory.
void VolumeWriter::forgetLocations(unsigned directory) {
    std::erase_if(_locations, [&](const auto& kept) { return kept.second.directory == directory; });
    _names.erase(directory);
}

void VolumeWriter::forgetLocations() {
    _locations.clear();
    _names.clear();
}

// Replaces the record `at` was found with: in memory for a detached file, otherwise by rewriting
// its block, which is read again so that neighbouring entries are kept. `at` then carries the new
// record and can be used for another store, as a fork change with several commits may do.
void VolumeWriter::storeEntry(Located& at, const EntryRecord& entry) {
    if (at.detached) {
        *at.detached = entry;
    } else {
        // The one block that holds the entry, as it is now.
        uint8_t data[kBlock];
        _store->read(at.item.slot.block, data);
        entry.Encode(data + at.item.slot.address() % kBlock);
        _store->write(at.item.slot.block, data);
        remember(at.directory, Directory::Item{at.item.slot, entry});
    }
    at.item.entry = entry;
}

EntryInfo VolumeWriter::info(unsigned directory, unsigned address, const EntryRecord& e) {
    EntryInfo out;
    out.address = address;
    out.directory = directory;
    out.name = e.ShownName();
    out.storageType = e.storageType;
    out.isDirectory = e.storageType == kDirectoryType;
    out.keyPointer = e.keyPointer;
    out.fileType = e.fileType;
    out.auxType = e.auxType;
    out.access = e.access;
    out.blocksUsed = e.blocksUsed;
    out.dataEof = e.eof;
    out.created = DateTime(e.createdDate, e.createdTime).toUnix();
    out.modified = DateTime(e.modifiedDate, e.modifiedTime).toUnix();
    // The entry of a forked file gives the length of its key block, not of its data, so both
    // lengths come from the two records in that block. This costs one more read for each forked
    // file.
    if (e.storageType == kExtendedType) {
        uint8_t ext[kBlock];
        _store->read(e.keyPointer, ext);
        out.dataEof = readMini(ext).eof;
        const ForkState resource = readMini(ext + 256);
        out.resourceEof = resource.eof;
        out.resourceBlocks = resource.blocksUsed;
        out.hasResourceFork = true;
    }
    return out;
}

std::vector<EntryInfo> VolumeWriter::list(unsigned directory) {
    std::lock_guard<std::mutex> hold(_lock);
    Directory dir(*_store, directory, _total);
    remember(dir);
    std::vector<EntryInfo> out;
    for (const Directory::Item& item : dir.items())
        out.push_back(info(dir.key(), item.slot.address(), item.entry));
    return out;
}

// Answers from the kept names when they can, without reading the whole directory. Otherwise the
// walk both finds the entry and fills the tables for the next lookups.
std::optional<EntryInfo> VolumeWriter::lookup(unsigned directory, const std::string& name) {
    std::lock_guard<std::mutex> hold(_lock);
    bool answered = false;
    std::optional<Directory::Item> item = lookupKept(directory, name, answered);
    if (answered)
        return item ? std::optional(info(directory, item->slot.address(), item->entry))
                    : std::nullopt;
    Directory dir(*_store, directory, _total);
    remember(dir);
    item = dir.find(name);
    if (!item)
        return std::nullopt;
    return info(dir.key(), item->slot.address(), item->entry);
}

EntryInfo VolumeWriter::stat(unsigned address) {
    std::lock_guard<std::mutex> hold(_lock);
    Located at = locate(address);
    return info(at.directory, address, at.item.entry);
}

// Brings the block count and length in a directory's entry into step with its real chain of
// blocks. The entry is found through the back pointer in the directory's header; the volume
// directory has no entry and is left alone.
void VolumeWriter::updateDirectoryEntry(const Directory& directory) {
    if (directory.isVolume())
        return;
    const unsigned block = directory.parentBlock();
    const unsigned number = directory.parentEntryNumber();
    // Entry numbers count from 1 with the header or first record as 1, so 13 is the highest: 4 +
    // 13 * 39 is 511, while 14 would end at 550, past the block.
    if (block >= _total || number == 0 || 4 + number * EntryRecord::kLength > kBlock)
        fail("directory at block " + std::to_string(directory.key()) +
                 " does not point back at its entry",
             EIO);
    uint8_t data[kBlock];
    _store->read(block, data);
    uint8_t* at = data + 4 + (number - 1) * EntryRecord::kLength;
    EntryRecord entry;
    entry.Decode(at);
    // The back pointer is believed only if the entry there leads to this directory; otherwise the
    // write below would change some other file's entry.
    if (entry.storageType != kDirectoryType || entry.keyPointer != directory.key())
        fail("directory at block " + std::to_string(directory.key()) +
                 " does not point back at its entry",
             EIO);
    // A directory of three blocks gets a length of 1536.
    entry.blocksUsed = static_cast<unsigned>(directory.blocks().size());
    entry.eof = entry.blocksUsed * kBlock;
    entry.Encode(at);
    _store->write(block, data);
}

void VolumeWriter::makeRoom(unsigned key) {
    Directory dir(*_store, key, _total);
    makeRoom(dir);
}

// Returns with a free slot in `dir` or throws. A subdirectory grows by one block, while the volume
// directory is never extended.
void VolumeWriter::makeRoom(Directory& dir) {
    if (dir.freeSlot())
        return;
    if (dir.isVolume())
        fail("the volume directory is full", ENOSPC);
    // Allocated, then chained, then counted in the entry. A stop before the last step leaves a
    // chain longer than its entry says, which finishChanges() puts right at the next opening.
    std::vector<unsigned> block = _bitmap->allocate(1);
    dir.append(block[0]);
    updateDirectoryEntry(dir);
}

// The key block of the directory that holds directory `key`, or 0 for the volume directory. The
// back pointer names the block the entry lies in, which may be any block of the parent, so the
// parent's key is taken from the entry's header pointer.
unsigned VolumeWriter::parentOf(unsigned key) {
    Directory dir(*_store, key, _total);
    if (dir.isVolume())
        return 0;
    const unsigned block = dir.parentBlock();
    const unsigned number = dir.parentEntryNumber();
    if (block >= _total || number == 0 || 4 + number * EntryRecord::kLength > kBlock)
        fail("directory at block " + std::to_string(key) + " has no parent", EIO);
    uint8_t data[kBlock];
    _store->read(block, data);
    EntryRecord entry;
    entry.Decode(data + 4 + (number - 1) * EntryRecord::kLength);
    if (entry.storageType != kDirectoryType || entry.keyPointer != key)
        fail("directory at block " + std::to_string(key) + " has no parent", EIO);
    return entry.headerPointer;
}

EntryInfo VolumeWriter::addEntry(unsigned directory, const std::string& name,
                                 const NewEntry& attributes, bool isDirectory) {
    requireWritable();
    FileName::Validate(name);
    // One walk of the directory for the whole change: a block it gains is added to it too.
    Directory dir(*_store, directory, _total);
    if (dir.find(name))
        fail("'" + name + "' exists", EEXIST);
    const bool full = !dir.freeSlot();
    if (full && dir.isVolume())
        fail("the volume directory is full", ENOSPC);
    // One block for the new file or directory, and one more if the directory must grow. Testing
    // for both now avoids growing the directory and then failing for want of the key block.
    if (_bitmap->freeBlocks() < (full ? 2u : 1u))
        fail("the volume is full", ENOSPC);
    makeRoom(dir);
    // makeRoom() has returned, so there is a free slot to dereference.
    const Directory::Slot slot = *dir.freeSlot();

    EntryRecord e;
    e.SetName(name);
    e.fileType = isDirectory ? 0x0F : attributes.fileType & 0xFF;
    e.auxType = isDirectory ? 0 : attributes.auxType & 0xFFFF;
    e.access = attributes.access & 0xFF;
    const time_t now = ::time(nullptr);
    stamp(e.createdDate, e.createdTime, attributes.created.value_or(now));
    stamp(e.modifiedDate, e.modifiedTime, attributes.modified.value_or(now));
    e.headerPointer = directory;
    e.keyPointer = _bitmap->allocate(1)[0];
    if (isDirectory) {
        e.storageType = kDirectoryType;
        e.blocksUsed = 1;
        e.eof = kBlock;
        // The new directory's first block already names the slot its entry will take, so the slot
        // must be chosen before this and stay the same until addEntry().
        Directory::WriteNew(*_store, e.keyPointer, name, e.createdDate, e.createdTime, slot.block,
                            slot.entryNumber());
    } else {
        // A seedling whose one block is there and zeroed, as ProDOS creates it.
        e.storageType = 1;
        e.blocksUsed = 1;
        e.eof = 0;
        static const uint8_t kZero[kBlock] = {};
        _store->write(e.keyPointer, kZero);
    }
    // The entry goes in last, when its key block is complete. A stop before this leaks a block but
    // shows no half-made file.
    dir.addEntry(slot, e);
    // A new entry takes a free slot, which no kept location names: the others stay.
    remember(dir.key(), Directory::Item{slot, e});
    return info(dir.key(), slot.address(), e);
}

EntryInfo VolumeWriter::create(unsigned directory, const std::string& name,
                               const NewEntry& attributes) {
    std::lock_guard<std::mutex> hold(_lock);
    return addEntry(directory, name, attributes, false);
}

EntryInfo VolumeWriter::mkdir(unsigned directory, const std::string& name,
                              const NewEntry& attributes) {
    std::lock_guard<std::mutex> hold(_lock);
    return addEntry(directory, name, attributes, true);
}

// Returns the decoded fork for an address, reusing the kept one when its record matches. The list
// runs from least to most recently used, and a ninth fork pushes out the front one. The reference
// holds until the fork is dropped, by forget(), forgetForks() or a later call here.
VolumeWriter::KeptFork& VolumeWriter::keptFork(unsigned address, unsigned fork,
                                               const ForkState& stored, unsigned reserve) {
    for (size_t i = 0; i < _forks.size(); ++i) {
        KeptFork& k = *_forks[i];
        if (k.address != address || k.fork != fork)
            continue;
        // Every change of the fork's blocks goes through its kept copy or drops it, so a
        // record that still matches is a map that still holds; a mismatch reads afresh.
        if (k.stored == stored && k.reserve == reserve) {
            // Moves the fork just used to the back: a hit on A turns A B C into B C A.
            std::rotate(_forks.begin() + static_cast<long>(i),
                        _forks.begin() + static_cast<long>(i) + 1, _forks.end());
            return *_forks.back();
        }
        _forks.erase(_forks.begin() + static_cast<long>(i));
        break;
    }
    auto kept = std::make_unique<KeptFork>();
    kept->address = address;
    kept->fork = fork;
    kept->reserve = reserve;
    kept->stored = stored;
    // Decoded before the oldest fork is dropped, so a fork that cannot be read does not cost
    // another its place.
    kept->decoded = std::make_unique<Fork>(*_store, _bitmap.get(), _total, stored, reserve);
    if (_forks.size() >= kKeptForks)
        _forks.erase(_forks.begin());
    _forks.push_back(std::move(kept));
    return *_forks.back();
}

// Matches by object, not by address and fork. The caller's reference dangles afterwards.
void VolumeWriter::forget(const KeptFork& kept) {
    for (auto i = _forks.begin(); i != _forks.end(); ++i) {
        if (i->get() == &kept) {
            _forks.erase(i);
            return;
        }
    }
}

void VolumeWriter::forgetForks() {
    _forks.clear();
}

size_t VolumeWriter::read(unsigned address, unsigned fork, uint64_t offset, void* buffer,
                          size_t size) {
    std::lock_guard<std::mutex> hold(_lock);
    Located at = locate(address);
    const EntryRecord& e = at.item.entry;
    if (e.storageType == kDirectoryType)
        fail("'" + e.ShownName() + "' is a directory", EISDIR);
    if (fork > 1 || (fork == 1 && e.storageType != kExtendedType))
        fail("no such fork", ENOENT);
    ForkState state{e.storageType, e.keyPointer, e.blocksUsed, e.eof};
    if (e.storageType == kExtendedType) {
        uint8_t ext[kBlock];
        _store->read(e.keyPointer, ext);
        state = readMini(ext + fork * 256);
    }
    // The reserve must be the one changeFork() passes; otherwise keptFork() would see a mismatch
    // and decode the fork again at each turn from reading to writing.
    KeptFork& kept = keptFork(address, fork, state, e.storageType == kExtendedType ? 1 : 0);
    try {
        return kept.decoded->read(offset, buffer, size);
    } catch (...) {
        // A fork that failed part way may be incompletely decoded, so the next request starts from
        // the volume again.
        forget(kept);
        throw;
    }
}

template <class Action>
auto VolumeWriter::changeFork(unsigned address, unsigned fork, Through through, Action action) {
    requireWritable();
    Located at = locate(address);
    EntryRecord e = at.item.entry;
    if (e.storageType == kDirectoryType)
        fail("'" + e.ShownName() + "' is a directory", EISDIR);
    if (fork > 1 || (fork == 1 && e.storageType != kExtendedType))
        fail("no such fork", ENOENT);
    requireAccess(e, kWriteAccess, through);
    if (e.storageType != kExtendedType) {
        KeptFork& kept =
            keptFork(address, fork, {e.storageType, e.keyPointer, e.blocksUsed, e.eof}, 0);
        try {
            return action(*kept.decoded, [&](const ForkState& s, const std::vector<unsigned>&) {
                e.storageType = s.storageType;
                e.keyPointer = s.keyPointer;
                e.blocksUsed = s.blocksUsed;
                e.eof = s.eof;
                storeEntry(at, e);
                kept.stored = s;
                return std::vector<unsigned>{};
            });
        } catch (...) {
            // What the failed change left on the volume is read afresh next time.
            forget(kept);
            throw;
        }
    }
    uint8_t ext[kBlock];
    _store->read(e.keyPointer, ext);
    const ForkState other = readMini(ext + (1 - fork) * 256);
    KeptFork& kept = keptFork(address, fork, readMini(ext + fork * 256), 1);
    try {
        return action(*kept.decoded,
                      [&](const ForkState& s, const std::vector<unsigned>& reserved) {
                          writeMini(ext + fork * 256, s);
                          if (reserved.empty()) {
                              // The entry's count stays as it was: one write of the key block is
                              // the change.
                              _store->write(e.keyPointer, ext);
                              kept.stored = s;
                              return std::vector<unsigned>{};
                          }
                          // The entry's count changes too: a new key block, then the entry that
                          // points at it.
                          const unsigned old = e.keyPointer;
                          _store->write(reserved[0], ext);
                          e.keyPointer = reserved[0];
                          e.blocksUsed = 1 + s.blocksUsed + other.blocksUsed;
                          storeEntry(at, e);
                          kept.stored = s;
                          return std::vector<unsigned>{old};
                      });
    } catch (...) {
        forget(kept);
        throw;
    }
}

size_t VolumeWriter::write(unsigned address, unsigned fork, uint64_t offset, const void* data,
                           size_t size, Through through) {
    std::lock_guard<std::mutex> hold(_lock);
    return changeFork(address, fork, through, [&](Fork& f, const Fork::Commit& commit) {
        return f.write(offset, data, size, commit);
    });
}

void VolumeWriter::truncate(unsigned address, unsigned fork, uint64_t size, Through through) {
    std::lock_guard<std::mutex> hold(_lock);
    changeFork(address, fork, through,
               [&](Fork& f, const Fork::Commit& commit) { f.truncate(size, commit); });
}

// Gathers the blocks to give back when a file or directory goes. For a forked file these are the
// extended key block and the blocks of both forks. It reads the forks and may throw, so unlink()
// and rename() call it before their first write.
std::vector<unsigned> VolumeWriter::fileBlocks(const EntryRecord& e) {
    if (e.storageType == kDirectoryType)
        return Directory(*_store, e.keyPointer, _total).blocks();
    if (e.storageType != kExtendedType)
        return Fork(*_store, _bitmap.get(), _total,
                    {e.storageType, e.keyPointer, e.blocksUsed, e.eof})
            .blocks();
    uint8_t ext[kBlock];
    _store->read(e.keyPointer, ext);
    std::vector<unsigned> out{e.keyPointer};
    for (unsigned fork = 0; fork < 2; ++fork) {
        std::vector<unsigned> b =
            Fork(*_store, _bitmap.get(), _total, readMini(ext + fork * 256)).blocks();
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

void VolumeWriter::unlink(unsigned directory, const std::string& name) {
    std::lock_guard<std::mutex> hold(_lock);
    requireWritable();
    // Kept forks go by address, and the slot and blocks freed here can soon belong to another
    // file.
    forgetForks();
    Directory dir(*_store, directory, _total);
    auto [item, blocks] = removable(dir, name);
    forgetLocations(dir.key());
    dir.removeEntry(item.slot);
    // Released only after the entry is gone: a stop in between leaks the blocks, whereas the other
    // order could give them to a second file.
    _bitmap->release(blocks);
}

std::pair<Directory::Item, std::vector<unsigned>> VolumeWriter::removable(Directory& dir,
                                                                          const std::string& name) {
    std::optional<Directory::Item> item = dir.find(name);
    if (!item)
        fail("no '" + name + "'", ENOENT);
    if (item->entry.storageType == kDirectoryType)
        fail("'" + name + "' is a directory", EISDIR);
    requireAccess(item->entry, kDestroyAccess);
    // Everything is read before the entry goes: a fork that cannot be walked refuses the
    // removal, whose blocks could not be given back.
    std::vector<unsigned> blocks = fileBlocks(item->entry);
    return {std::move(*item), std::move(blocks)};
}

void VolumeWriter::requireDetachable() const {
    // The counter wraps to 0 once the highest number has been given out. Numbers are not reused,
    // and 0 also tells a caller of rename() that nothing was detached.
    if (_nextDetached == 0)
        fail("too many files removed while in use", ENOSPC);
}

// Moves a record into memory under a number of its own. locate() accepts that number, so reads and
// writes go on as for a file with an entry.
unsigned VolumeWriter::detachEntry(const EntryRecord& entry) {
    requireDetachable();
    const unsigned address = _nextDetached++;
    _detached.emplace(address, entry);
    return address;
}

unsigned VolumeWriter::detach(unsigned directory, const std::string& name) {
    std::lock_guard<std::mutex> hold(_lock);
    requireWritable();
    forgetForks();
    Directory dir(*_store, directory, _total);
    // The block list is dropped, because writes through the open file may still change it;
    // release() gathers it again. The walk still matters: it refuses a file whose forks cannot be
    // read before its entry is removed.
    const Directory::Item item = removable(dir, name).first;
    forgetLocations(dir.key());
    dir.removeEntry(item.slot);
    return detachEntry(item.entry);
}

void VolumeWriter::release(unsigned address) {
    std::lock_guard<std::mutex> hold(_lock);
    auto found = _detached.find(address);
    if (found == _detached.end())
        fail("no detached file " + std::to_string(address), ENOENT);
    forgetForks();
    // Copied because the erase destroys the record. The number is gone even if the forks then
    // cannot be walked; the blocks stay marked used in that case.
    const EntryRecord entry = found->second;
    _detached.erase(found);
    _bitmap->release(fileBlocks(entry));
}

void VolumeWriter::rmdir(unsigned directory, const std::string& name) {
    std::lock_guard<std::mutex> hold(_lock);
    requireWritable();
    Directory dir(*_store, directory, _total);
    std::optional<Directory::Item> item = dir.find(name);
    if (!item)
        fail("no '" + name + "'", ENOENT);
    if (item->entry.storageType != kDirectoryType)
        fail("'" + name + "' is not a directory", ENOTDIR);
    requireAccess(item->entry, kDestroyAccess);
    Directory sub(*_store, item->entry.keyPointer, _total);
    if (!sub.items().empty())
        fail("'" + name + "' is not empty", ENOTEMPTY);
    std::vector<unsigned> blocks = sub.blocks();
    forgetLocations(dir.key());
    forgetLocations(sub.key());
    dir.removeEntry(item->slot);
    _bitmap->release(blocks);
}

EntryInfo VolumeWriter::rename(unsigned fromDirectory, const std::string& from,
                               unsigned toDirectory, const std::string& to, unsigned* detached,
                               const Metadata& changes) {
    std::lock_guard<std::mutex> hold(_lock);
    if (detached)
        *detached = 0;
    requireWritable();
    forgetForks();
    forgetLocations();
    FileName::Validate(to);
    std::optional<Directory::Item> source = Directory(*_store, fromDirectory, _total).find(from);
    if (!source)
        fail("no '" + from + "'", ENOENT);
    requireAccess(source->entry, kRenameAccess);
    if (setsGuarded(changes))
        requireAccess(source->entry, kWriteAccess);
    const bool isDirectory = source->entry.storageType == kDirectoryType;
    const bool sameDirectory = fromDirectory == toDirectory;
    // The target must be a directory we can walk; as it stands before anything is written, it
    // answers every check below.
    const Directory into(*_store, toDirectory, _total);

    if (isDirectory && !sameDirectory) {
        // Not into itself, nor anywhere below itself.
        unsigned up = toDirectory;
        for (unsigned depth = 0; up != 0; ++depth) {
            if (up == source->entry.keyPointer)
                fail("a directory cannot move below itself", EINVAL);
            if (depth > kMaxDepth)
                fail("directory tree loops", EIO);
            up = parentOf(up);
        }
    }

    std::optional<Directory::Item> target = into.find(to);
    if (target && sameDirectory && target->slot.address() == source->slot.address())
        target.reset(); // the same entry: a change of letter case only
    std::vector<unsigned> replaced;
    if (target) {
        const bool targetIsDirectory = target->entry.storageType == kDirectoryType;
        if (isDirectory && !targetIsDirectory)
            fail("'" + to + "' is not a directory", ENOTDIR);
        if (!isDirectory && targetIsDirectory)
            fail("'" + to + "' is a directory", EISDIR);
        if (targetIsDirectory &&
            !Directory(*_store, target->entry.keyPointer, _total).items().empty())
            fail("'" + to + "' is not empty", ENOTEMPTY);
        requireAccess(target->entry, kDestroyAccess);
        // A file replaced while in use lives on detached: checked here, before any write.
        if (detached && !targetIsDirectory)
            requireDetachable();
        replaced = fileBlocks(target->entry);
    } else if (!sameDirectory) {
        if (!into.freeSlot()) {
            if (into.isVolume())
                fail("the volume directory is full", ENOSPC);
            if (_bitmap->freeBlocks() < 1)
                fail("the volume is full", ENOSPC);
        }
    }

    EntryRecord moved = source->entry;
    applyMetadata(moved, changes);
    moved.SetName(to);
    moved.headerPointer = toDirectory;
    moved.access &= ~kMovingAway;

    if (sameDirectory && !target) {
        // A directory's header carries its name too, written first: a stop between the two
        // writes leaves the names differing, which the check warns of and readers step over
        // (they go by the entry).
        if (isDirectory && moved.StoredName() != source->entry.StoredName()) {
            Directory sub(*_store, moved.keyPointer, _total);
            sub.setParent(sub.parentBlock(), sub.parentEntryNumber(), moved.StoredName());
        }
        // One write: the new name and whatever else changes, together.
        Directory dir(*_store, fromDirectory, _total);
        dir.writeEntry(source->slot, moved);
        remember(dir.key(), Directory::Item{source->slot, moved});
        return info(dir.key(), source->slot.address(), moved);
    }

    // The entry is written in its new place before the old one goes: the file stays
    // reachable whenever the process stops.
    if (!target)
        makeRoom(toDirectory);
    {
        EntryRecord leaving = source->entry;
        leaving.access |= kMovingAway;
        Directory(*_store, fromDirectory, _total).writeEntry(source->slot, leaving);
    }
    Directory::Slot slot;
    {
        Directory dir(*_store, toDirectory, _total);
        if (target) {
            slot = target->slot;
            dir.writeEntry(slot, moved);
        } else {
            slot = *dir.freeSlot();
            dir.addEntry(slot, moved);
        }
    }
    if (isDirectory) {
        Directory sub(*_store, moved.keyPointer, _total);
        sub.setParent(slot.block, slot.entryNumber(), moved.StoredName());
    }
    {
        Directory dir(*_store, fromDirectory, _total);
        dir.removeEntry(source->slot);
    }
    if (target && detached && target->entry.storageType != kDirectoryType)
        *detached = detachEntry(target->entry);
    else
        _bitmap->release(replaced);
    remember(toDirectory, Directory::Item{slot, moved});
    return info(toDirectory, slot.address(), moved);
}

void VolumeWriter::setMetadata(unsigned address, const Metadata& m, Through through) {
    std::lock_guard<std::mutex> hold(_lock);
    requireWritable();
    Located at = locate(address);
    EntryRecord e = at.item.entry;
    applyMetadata(e, m);
    if (setsGuarded(m) && !(e.access & kWriteAccess))
        requireAccess(at.item.entry, kWriteAccess, through);
    storeEntry(at, e);
}

void VolumeWriter::applyMetadata(EntryRecord& e, const Metadata& m) {
    // A directory may be given the type it already has, so setting all attributes back unchanged
    // works. The checks come before the first assignment, so a refusal leaves `e` untouched.
    if (e.storageType == kDirectoryType && m.fileType && *m.fileType != e.fileType)
        fail("a directory's file type is $0F", EINVAL);
    if ((m.fileType && *m.fileType > 0xFF) || (m.auxType && *m.auxType > 0xFFFF) ||
        (m.access && *m.access > 0xFF))
        fail("a file type, aux type or access value out of range", EINVAL);
    if (m.fileType)
        e.fileType = *m.fileType;
    if (m.auxType)
        e.auxType = *m.auxType;
    if (m.access)
        e.access = *m.access;
    if (m.created)
        stamp(e.createdDate, e.createdTime, *m.created);
    if (m.modified)
        stamp(e.modifiedDate, e.modifiedTime, *m.modified);
}

std::array<uint8_t, 32> VolumeWriter::finderInfo(unsigned address) {
    std::lock_guard<std::mutex> hold(_lock);
    Located at = locate(address);
    if (at.item.entry.storageType != kExtendedType)
        fail("only a forked file has Finder information", ENOTSUP);
    uint8_t ext[kBlock];
    _store->read(at.item.entry.keyPointer, ext);
    ExtendedEntry decoded;
    decoded.Load(ext);
    std::array<uint8_t, 32> out{};
    // The first 16 bytes come from the first Finder record and the last 16 from the second, the
    // order setFinderInfo() takes them in.
    std::memcpy(out.data(), decoded.finderInfo, 16);
    std::memcpy(out.data() + 16, decoded.extendedFinderInfo, 16);
    return out;
}

void VolumeWriter::setFinderInfo(unsigned address, const std::array<uint8_t, 32>& infoBytes,
                                 Through through) {
    std::lock_guard<std::mutex> hold(_lock);
    requireWritable();
    Located at = locate(address);
    if (at.item.entry.storageType != kExtendedType)
        fail("only a forked file has Finder information", ENOTSUP);
    requireAccess(at.item.entry, kWriteAccess, through);
    uint8_t ext[kBlock];
    _store->read(at.item.entry.keyPointer, ext);
    // Both records, as the GS/OS file system writes them.
    for (unsigned record = 0; record < 2; ++record) {
        uint8_t* r = ext + 8 + record * 18;
        r[0] = 18;
        r[1] = static_cast<uint8_t>(record + 1);
        std::memcpy(r + 2, infoBytes.data() + record * 16, 16);
    }
    _store->write(at.item.entry.keyPointer, ext);
}

void VolumeWriter::addResourceFork(unsigned address, Through through) {
    std::lock_guard<std::mutex> hold(_lock);
    requireWritable();
    forgetForks();
    Located at = locate(address);
    EntryRecord e = at.item.entry;
    if (e.storageType == kDirectoryType)
        fail("'" + e.ShownName() + "' is a directory", EISDIR);
    if (e.storageType == kExtendedType)
        fail("'" + e.ShownName() + "' has a resource fork", EEXIST);
    requireAccess(e, kWriteAccess, through);
    Fork data(*_store, _bitmap.get(), _total, {e.storageType, e.keyPointer, e.blocksUsed, e.eof});
    const ForkState dataState = data.state();
    std::vector<unsigned> blocks = _bitmap->allocate(2);
    static const uint8_t kZero[kBlock] = {};
    _store->write(blocks[1], kZero);
    uint8_t ext[kBlock] = {};
    writeMini(ext, dataState);
    writeMini(ext + 256, ForkState{1, blocks[1], 1, 0});
    for (unsigned record = 0; record < 2; ++record) {
        ext[8 + record * 18] = 18;
        ext[9 + record * 18] = static_cast<uint8_t>(record + 1);
    }
    _store->write(blocks[0], ext);
    e.storageType = kExtendedType;
    e.keyPointer = blocks[0];
    e.blocksUsed = 1 + dataState.blocksUsed + 1;
    e.eof = kBlock;
    storeEntry(at, e);
}

void VolumeWriter::removeResourceFork(unsigned address, Through through) {
    std::lock_guard<std::mutex> hold(_lock);
    requireWritable();
    forgetForks();
    Located at = locate(address);
    EntryRecord e = at.item.entry;
    if (e.storageType != kExtendedType)
        fail("'" + e.ShownName() + "' has no resource fork", ENOENT);
    requireAccess(e, kWriteAccess, through);
    uint8_t ext[kBlock];
    _store->read(e.keyPointer, ext);
    Fork data(*_store, _bitmap.get(), _total, readMini(ext));
    Fork resource(*_store, _bitmap.get(), _total, readMini(ext + 256));
    std::vector<unsigned> blocks = resource.blocks();
    blocks.push_back(e.keyPointer);
    const ForkState d = data.state();
    e.storageType = d.storageType;
    e.keyPointer = d.keyPointer;
    e.blocksUsed = d.blocksUsed;
    e.eof = d.eof;
    storeEntry(at, e);
    _bitmap->release(blocks);
}

void VolumeWriter::sync() {
    std::lock_guard<std::mutex> hold(_lock);
    _store->sync();
}

unsigned VolumeWriter::releaseLeakedBlocks(const std::vector<unsigned>& blocks) {
    std::lock_guard<std::mutex> hold(_lock);
    requireWritable();
    if (!_detached.empty())
        fail("files removed while in use still hold their blocks", EBUSY);
    // Checked afresh: the opening check is older than every change made since.
    const CheckReport report = Check::Run(*_device);
    if (!report.sound())
        fail("the volume failed its check", EROFS);
    std::vector<bool> isLeaked(_total, false);
    for (const Finding& f : report.findings)
        if (f.kind == Finding::Kind::LeakedBlock)
            for (unsigned b = f.block; b < f.block + f.count && b < _total; ++b)
                isLeaked[b] = true;
    std::vector<unsigned> leaked;
    for (unsigned b : blocks)
        if (b < _total && isLeaked[b]) {
            isLeaked[b] = false;
            leaked.push_back(b);
        }
    _bitmap->release(leaked);
    return static_cast<unsigned>(leaked.size());
}

} // namespace ProDOS
