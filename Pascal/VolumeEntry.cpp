#include "Pascal/VolumeEntry.h"

#include "Cache/BlockCache.h"
#include "Cache/MappedBlockCache.h"
#include "Device/BlockDevice.h"
#include "Endian/Endian.h"
#include "Pascal/FileEntry.h"
#include "Pascal/VolumeDirectory.h"
#include "Pellix/Exception.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>

namespace Pascal {

namespace {

constexpr unsigned kBlock = Device::kBlockSize;
[[noreturn]] void fail(const std::string& what, int error) {
    throw Pellix::POSIXException("Pascal: " + what, error);
}

constexpr unsigned kNewDirectoryEnd = 6;
constexpr unsigned kMaxVolumeBlocks = 65535; // the header's size field is 16 bits

// Directory order: by first block, a file without blocks before one that starts where it is.
bool byRun(const std::shared_ptr<FileEntry>& a, const std::shared_ptr<FileEntry>& b) {
    return a->firstBlock() != b->firstBlock() ? a->firstBlock() < b->firstBlock()
                                              : a->lastBlock() < b->lastBlock();
}

} // namespace

// The parent links are set here and not in the constructor, because shared_from_this() works only
// once a shared_ptr owns the object.
std::shared_ptr<VolumeEntry> VolumeEntry::Open(std::shared_ptr<Device::BlockDevice> device) {
    auto volume = std::make_shared<VolumeEntry>(std::move(device));
    volume->setParents();
    return volume;
}

VolumeEntry::VolumeEntry(std::shared_ptr<Device::BlockDevice> device)
    : _nameLength(0), _name{}, _volumeBlocks(0), _fileCount(0), _accessTime(0), _inodeGenerator(1),
      _device(std::move(device)) {
    _cache = Device::BlockCache::Create(_device);
    if (!_cache)
        throw Pellix::POSIXException("VolumeEntry::VolumeEntry: No device.", EINVAL);
    _entryAddress = kDirectoryStart;

    uint8_t header[kBlock];
    readBlock(2, header);
    // Damaged directories are refused before anything is allocated for them, by the test the
    // file-system probe applies too.
    const std::string problem =
        VolumeDirectory::Problem(header, _cache->blocks(), [&](unsigned block, uint8_t* out) {
            readBlock(block, out);
            return true;
        });
    if (!problem.empty())
        throw Pellix::POSIXException("VolumeEntry::VolumeEntry: " + problem, EIO);
    init(header);

    // Only the blocks that hold entries are read.
    uint64_t usedBytes = (uint64_t(_fileCount) + 1) * kEntrySize;
    unsigned count = static_cast<unsigned>((usedBytes + kBlock - 1) / kBlock);
    std::unique_ptr<uint8_t[]> directory;
    const uint8_t* entries = header;
    if (count > 1) {
        directory = readBlocks(2, count);
        entries = directory.get();
    }

    _files.reserve(_fileCount);
    for (unsigned i = 1; i <= _fileCount; ++i) {
        auto file = FileEntry::Open(entries + kEntrySize * i);
        file->setInode(++_inodeGenerator);
        file->_entryAddress = kDirectoryStart + kEntrySize * i;
        _files.push_back(std::move(file));
    }
    calcMaxFileSize();
}

std::shared_ptr<VolumeEntry> VolumeEntry::Create(std::shared_ptr<Device::BlockDevice> device,
                                                 const char* name) {
    return std::make_shared<VolumeEntry>(std::move(device), name);
}

VolumeEntry::VolumeEntry(std::shared_ptr<Device::BlockDevice> device, const char* name)
    : _nameLength(0), _name{}, _volumeBlocks(0), _fileCount(0), _accessTime(0), _inodeGenerator(1),
      _device(std::move(device)) {
    if (!_device)
        throw Pellix::POSIXException("VolumeEntry::VolumeEntry: No device.", EINVAL);
    unsigned size = std::min(_device->blocks(), kMaxVolumeBlocks);
    if (size < kNewDirectoryEnd)
        throw Pellix::POSIXException("VolumeEntry::VolumeEntry: device too small.", ENOSPC);
    unsigned length = ValidName(name);
    if (!length)
        throw Pellix::POSIXException("VolumeEntry::VolumeEntry: Invalid volume name.", EINVAL);
    // Refused before the cache is made: a mapped read-only image faults on the first write.
    if (_device->readOnly())
        throw Pellix::POSIXException("VolumeEntry::VolumeEntry: Read-only device.", EROFS);

    _firstBlock = 0;
    _lastBlock = kNewDirectoryEnd;
    _fileKind = 0;
    _inode = 1;
    _nameLength = length;
    for (unsigned i = 0; i < length; ++i)
        _name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    _volumeBlocks = size;
    _lastBoot = Date::Today();
    _entryAddress = kDirectoryStart;

    _cache = Device::BlockCache::Create(_device);
    uint8_t region[(kNewDirectoryEnd - 2) * kBlock] = {};
    LittleEndian::IOBuffer header(region, kEntrySize);
    writeDirectoryEntry(&header);
    writeBlocks(region, 2, kNewDirectoryEnd - 2);
    sync();
}

VolumeEntry::~VolumeEntry() = default;

void VolumeEntry::init(const void* bytes) {
    Entry::init(bytes);
    _nameLength = LittleEndian::Read8(bytes, 6);
    if (_nameLength > kMaxNameLength)
        throw Pellix::POSIXException("VolumeEntry::init: invalid name length", EIO);
    std::memset(_name, 0, sizeof _name);
    std::memcpy(_name, static_cast<const uint8_t*>(bytes) + 7, _nameLength);
    _volumeBlocks = LittleEndian::Read16(bytes, 14);
    _fileCount = LittleEndian::Read16(bytes, 16);
    _accessTime = LittleEndian::Read16(bytes, 18);
    _lastBoot = Date(LittleEndian::Read16(bytes, 20));
    _inode = 1;
    _inodeGenerator = 1;
}

void VolumeEntry::setParents() {
    std::shared_ptr<VolumeEntry> self = thisPointer();
    for (auto& file : _files)
        file->_parent = self;
}

std::shared_ptr<VolumeEntry> VolumeEntry::thisPointer() {
    return std::static_pointer_cast<VolumeEntry>(shared_from_this());
}

// Sets how far each file can grow in place: up to the start of the next file, or to the volume's
// end for the last one, hence the walk from the back. In 280 blocks with files at 6-10 and 15-20,
// the last gets (280 - 15) * 512 = 135680 bytes and the first (15 - 6) * 512 = 4608. A file that
// starts where the next one does gets 0.
void VolumeEntry::calcMaxFileSize() {
    unsigned limit = _volumeBlocks;
    for (auto it = _files.rbegin(); it != _files.rend(); ++it) {
        FileEntry* file = it->get();
        file->_maxFileSize = limit > file->_firstBlock ? (limit - file->_firstBlock) * kBlock : 0;
        limit = file->_firstBlock;
    }
}

unsigned VolumeEntry::fileCapacity() const {
    if (_lastBlock < 3)
        return 0; // no region of its own: any change would land in a file's blocks
    // One slot goes to the header: four blocks hold 2048 / 26 = 78 entries, so 77 files, and one
    // block holds 19, so 18 files.
    uint64_t entries = uint64_t(directoryBlocks()) * kBlock / kEntrySize;
    return static_cast<unsigned>(std::min<uint64_t>(kMaxFiles, entries - 1));
}

// Compares without regard to case and returns the first match in directory order. A null name
// matches nothing, so callers report it as a missing file.
int VolumeEntry::indexByName(const char* name) const {
    if (!name)
        return -1;
    for (size_t k = 0; k < _files.size(); ++k)
        if (::strcasecmp(_files[k]->name(), name) == 0)
            return static_cast<int>(k);
    return -1;
}

// Must follow every insertion or removal, since the slots behind it shift and writeEntry() writes
// a file at its stored address.
void VolumeEntry::renumber() {
    for (size_t k = 0; k < _files.size(); ++k)
        _files[k]->_entryAddress = static_cast<unsigned>(kDirectoryStart + kEntrySize * (k + 1));
}

// The fields must add up to one whole entry in the order init() expects: the name length at byte
// 6, the name at 7, then the 16-bit fields from 14 to 21 and four zero bytes, 26 in all.
void VolumeEntry::writeDirectoryEntry(LittleEndian::IOBuffer* buffer) {
    Entry::writeDirectoryEntry(buffer);
    buffer->write8(0);
    buffer->write8(static_cast<unsigned char>(_nameLength));
    buffer->writeBytes(_name, kMaxNameLength);
    buffer->write16(static_cast<unsigned short>(_volumeBlocks));
    buffer->write16(static_cast<unsigned short>(_fileCount));
    buffer->write16(static_cast<unsigned short>(_accessTime));
    buffer->write16(static_cast<uint16_t>(_lastBoot));
    buffer->writeZero(4);
}

bool VolumeEntry::readOnly() const {
    return _device->readOnly();
}

// An index past the end gives a null pointer, not an error, so a caller can walk until it gets
// one.
std::shared_ptr<FileEntry> VolumeEntry::fileAtIndex(unsigned index) const {
    if (index >= _files.size())
        return {};
    return _files[index];
}

std::shared_ptr<FileEntry> VolumeEntry::fileByName(const char* name) const {
    if (!name)
        return {};
    for (const auto& file : _files)
        if (::strcasecmp(file->name(), name) == 0)
            return file;
    return {};
}

unsigned VolumeEntry::freeBlocks(bool all) const {
    // The walk is needed even when `all` is false, because it finds the end of the last file. In
    // that case the gaps between files are left out and only the space behind the last one counts.
    unsigned end = _lastBlock;
    unsigned free = 0;
    for (const auto& file : _files) {
        if (all && file->_firstBlock > end)
            free += file->_firstBlock - end;
        end = file->_lastBlock;
    }
    // A header whose directory ends past the volume's end leaves nothing free.
    return free + (_volumeBlocks > end ? _volumeBlocks - end : 0);
}

// Finds the largest single gap, the one behind the last file included. A new file needs one
// unbroken run, so copy() asks this and not freeBlocks() whether create() can succeed.
unsigned VolumeEntry::maxContiguousBlocks() const {
    unsigned end = _lastBlock;
    unsigned best = 0;
    for (const auto& file : _files) {
        if (file->_firstBlock > end && file->_firstBlock - end > best)
            best = file->_firstBlock - end;
        end = file->_lastBlock;
    }
    if (_volumeBlocks > end && _volumeBlocks - end > best)
        best = _volumeBlocks - end;
    return best;
}

void VolumeEntry::readBlock(unsigned block, void* buffer) {
    try {
        _cache->read(block, buffer);
    } catch (const std::exception& e) {
        fail("cannot read block " + std::to_string(block) + ": " + e.what(), EIO);
    }
}

void VolumeEntry::writeBlock(unsigned block, const void* buffer) {
    if (_failed)
        fail("an earlier write failed; no more changes", EIO);
    if (readOnly())
        fail("the volume is read-only", EROFS);
    // Every write is in the image when it returns, so that the order of the writes is the order
    // in which they survive a killed process.
    try {
        if (block >= _cache->blocks())
            throw Pellix::Exception("past the end of the device");
        if (dynamic_cast<Device::MappedBlockCache*>(_cache.get())) {
            // The mapping is the image itself: a store into it is there at once.
            _cache->write(block, buffer);
        } else {
            void* data = _cache->acquire(block);
            std::memcpy(data, buffer, kBlock);
            _cache->release(block, Device::BlockCache::kBlockCommitNow);
        }
    } catch (const std::exception& e) {
        _failed = true;
        fail("cannot write block " + std::to_string(block) + ": " + e.what(), EIO);
    }
}

std::unique_ptr<uint8_t[]> VolumeEntry::readBlocks(unsigned first, unsigned count) {
    auto buffer = std::make_unique<uint8_t[]>(size_t(count) * kBlock);
    readBlocks(first, count, buffer.get());
    return buffer;
}

void VolumeEntry::readBlocks(unsigned first, unsigned count, void* buffer) {
    try {
        _cache->read(first, count, buffer);
    } catch (const std::exception& e) {
        fail("cannot read blocks " + std::to_string(first) + "+" + std::to_string(count) + ": " +
                 e.what(),
             EIO);
    }
}

void VolumeEntry::writeBlocks(const void* buffer, unsigned first, unsigned count) {
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    for (unsigned i = 0; i < count; ++i)
        writeBlock(first + i, bytes + size_t(i) * kBlock);
}

// Pairs with unloadBlock() for the same block, which tells the cache whether the contents were
// changed.
void* VolumeEntry::loadBlock(unsigned block) {
    return _cache->acquire(block);
}

void VolumeEntry::unloadBlock(unsigned block, bool dirty) {
    _cache->release(block, dirty);
}

void VolumeEntry::sync() {
    try {
        _cache->sync();
    } catch (const std::exception& e) {
        _failed = true;
        fail(std::string("cannot sync: ") + e.what(), EIO);
    }
}

// Reads the whole directory region, the volume header in slot 0 included, so that slots can be
// moved in memory and written back by writeDirectoryHeader().
std::unique_ptr<uint8_t[]> VolumeEntry::readDirectoryHeader() {
    return readBlocks(2, directoryBlocks());
}

void VolumeEntry::writeDirectoryHeader(const void* buffer) {
    // Only the blocks that differ, one after another with nothing in between: the directory
    // region lies in the first 4 KiB of every image, the piece a killed process leaves whole.
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    auto now = readDirectoryHeader();
    unsigned first = directoryBlocks(), last = 0;
    for (unsigned i = 0; i < directoryBlocks(); ++i)
        if (std::memcmp(now.get() + size_t(i) * kBlock, bytes + size_t(i) * kBlock, kBlock)) {
            first = std::min(first, i);
            last = i + 1;
        }
    if (first < last)
        writeBlocks(bytes + size_t(first) * kBlock, 2 + first, last - first);
}

void VolumeEntry::writeEntry() {
    checkWritable();
    uint8_t block[kBlock];
    readBlock(2, block);
    LittleEndian::IOBuffer buffer(block, kEntrySize);
    writeDirectoryEntry(&buffer);
    writeBlock(2, block);
}

void VolumeEntry::writeEntry(FileEntry* file) {
    checkWritable();
    if (file->_parent.lock().get() != this)
        fail(std::string("'") + file->name() + "' is no longer on the volume", EROFS);
    commit({file});
}

void VolumeEntry::checkWritable() const {
    if (readOnly())
        fail("the volume is read-only", EROFS);
    if (_failed)
        fail("an earlier write failed; no more changes", EIO);
}

void VolumeEntry::commit(std::initializer_list<const FileEntry*> changed,
                         const std::shared_ptr<FileEntry>& removed) {
    // A region of one block or less has no slots of its own: nothing is written there.
    if (fileCapacity() == 0)
        fail("the directory has no room for entries", EIO);
    auto old = readDirectoryHeader();
    const size_t size = size_t(directoryBlocks()) * kBlock;
    auto region = std::make_unique<uint8_t[]>(size);
    std::memcpy(region.get(), old.get(), size);
    // Slots past the files are zero; bytes past the last slot stay as they were.
    const size_t slots = size_t(kMaxFiles + 1) * kEntrySize;
    std::memset(region.get(), 0, std::min(size, slots));
    // Of the header, only the file count changes; its other bytes stay as they were.
    std::memcpy(region.get(), old.get(), kEntrySize);
    LittleEndian::Write16(region.get(), 16, static_cast<uint16_t>(_fileCount));
    for (size_t k = 0; k < _files.size(); ++k) {
        FileEntry* file = _files[k].get();
        uint8_t* slot = region.get() + kEntrySize * (k + 1);
        const size_t from = file->_entryAddress - kDirectoryStart;
        const bool fresh = std::find(changed.begin(), changed.end(), file) != changed.end() ||
                           file->_entryAddress == 0 || from + kEntrySize > size;
        if (fresh) {
            LittleEndian::IOBuffer record(slot, kEntrySize);
            file->writeDirectoryEntry(&record);
        } else {
            std::memcpy(slot, old.get() + from, kEntrySize);
        }
    }
    writeDirectoryHeader(region.get());
    renumber();
    calcMaxFileSize();
    if (removed)
        removed->_parent.reset(); // its slot now belongs to another file
}

} // namespace Pascal

namespace Pascal {

std::shared_ptr<FileEntry> VolumeEntry::create(const char* name, unsigned blocks) {
    checkWritable();
    if (_fileCount >= fileCapacity())
        fail("the directory is full (" + std::to_string(fileCapacity()) + " files)", ENOSPC);
    FileEntry::CheckName(name);
    if (indexByName(name) >= 0)
        fail(std::string("'") + name + "' exists", EEXIST);

    // First fit in directory order; the file takes at least one block.
    unsigned want = std::max(blocks, 1u);
    unsigned first = freeRun(want, 0, 0);
    if (first >= _volumeBlocks)
        fail("no free run of " + std::to_string(want) + " blocks", ENOSPC);
    auto file = FileEntry::Create(name, 0);
    file->_firstBlock = first;
    file->_lastBlock = first + 1;
    file->_lastByte = 0;
    insert(file);
    try {
        commit({file.get()});
    } catch (...) {
        _files.erase(std::find(_files.begin(), _files.end(), file));
        --_fileCount;
        renumber();
        throw;
    }
    return file;
}

void VolumeEntry::insert(const std::shared_ptr<FileEntry>& file) {
    file->_parent = thisPointer();
    file->_entryAddress = 0;
    file->setInode(++_inodeGenerator);
    _files.insert(std::upper_bound(_files.begin(), _files.end(), file, byRun), file);
    ++_fileCount;
}

void VolumeEntry::copyBlocks(unsigned from, unsigned to, unsigned count) {
    uint8_t buffer[kBlock];
    for (unsigned i = 0; i < count; ++i) {
        readBlock(from + i, buffer);
        writeBlock(to + i, buffer);
    }
}

unsigned VolumeEntry::freeRun(unsigned blocks, unsigned avoidFirst, unsigned avoidLast) const {
    unsigned end = _lastBlock;
    auto fits = [&](unsigned from, unsigned to) -> unsigned {
        // The part of [from, to) below the avoided run, else the part above it.
        if (to > from && std::min(to, avoidFirst) >= from + blocks)
            return from;
        const unsigned above = std::max(from, avoidLast);
        if (to > above && to - above >= blocks)
            return above;
        return _volumeBlocks;
    };
    for (const auto& file : _files) {
        if (file->_firstBlock > end) {
            unsigned at = fits(end, file->_firstBlock);
            if (at < _volumeBlocks)
                return at;
        }
        end = std::max(end, file->_lastBlock);
    }
    return _volumeBlocks > end ? fits(end, _volumeBlocks) : _volumeBlocks;
}

unsigned VolumeEntry::changeableIndex(const char* name, const char* newName) const {
    checkWritable();
    int index = indexByName(name);
    if (index < 0)
        fail(std::string("no file '") + (name ? name : "") + "'", ENOENT);
    if (newName)
        FileEntry::CheckName(newName);
    if (fileCapacity() == 0)
        fail("the directory has no room for entries", EIO);
    return static_cast<unsigned>(index);
}

int VolumeEntry::unlink(const char* name) {
    unsigned index = changeableIndex(name, nullptr);
    std::shared_ptr<FileEntry> file = _files[index];
    _files.erase(_files.begin() + index);
    --_fileCount;
    commit({}, file);
    return 0;
}

int VolumeEntry::rename(const char* oldName, const char* newName) {
    if (!newName)
        FileEntry::CheckName(newName);
    unsigned index = changeableIndex(oldName, newName);
    std::shared_ptr<FileEntry> file = _files[index];
    int other = indexByName(newName);
    std::shared_ptr<FileEntry> replaced;
    if (other >= 0 && _files[other] != file)
        replaced = _files[other];
    // The replaced file goes in the same write of the directory as the new name comes.
    file->setName(newName);
    if (replaced) {
        _files.erase(_files.begin() + other);
        --_fileCount;
    }
    commit({file.get()}, replaced);
    return 0;
}

int VolumeEntry::copy(const char* oldName, const char* newName) {
    if (!newName)
        FileEntry::CheckName(newName);
    unsigned index = changeableIndex(oldName, newName);
    std::shared_ptr<FileEntry> source = _files[index];
    const unsigned n = source->blocks();
    const unsigned want = std::max(n, 1u);
    int targetIndex = indexByName(newName);
    std::shared_ptr<FileEntry> target = targetIndex >= 0 ? _files[targetIndex] : nullptr;
    if (target == source)
        return 0;
    if (target && target->_maxFileSize >= uint64_t(n) * kBlock) {
        // In place: the data, then the entry.
        copyBlocks(source->_firstBlock, target->_firstBlock, n);
        target->_fileKind = source->_fileKind;
        target->_lastByte = source->_lastByte;
        target->_lastBlock = target->_firstBlock + n;
        target->_modification = Date::Today();
        target->dropTextCache();
        commit({target.get()});
        return 0;
    }
    if (!target && _fileCount >= fileCapacity())
        fail("the directory is full (" + std::to_string(fileCapacity()) + " files)", ENOSPC);
    // A new run: the copy is written into free space, then one write of the directory gives it
    // its entry and takes away the target it replaces.
    const unsigned first = freeRun(want, 0, 0);
    if (first >= _volumeBlocks)
        fail("no free run of " + std::to_string(want) + " blocks", ENOSPC);
    copyBlocks(source->_firstBlock, first, n);
    auto made = FileEntry::Create(newName, source->_fileKind);
    made->_firstBlock = first;
    made->_lastBlock = first + want;
    made->_lastByte = n ? source->_lastByte : 0;
    if (target) {
        _files.erase(_files.begin() + targetIndex);
        --_fileCount;
    }
    insert(made);
    commit({made.get()}, target);
    return 0;
}

// True when there is a gap before any file. Free space behind the last file does not count, as
// closing up would not change it.
bool VolumeEntry::canKrunch() const {
    unsigned end = _lastBlock;
    for (const auto& file : _files) {
        if (file->_firstBlock != end)
            return true;
        end = file->_lastBlock;
    }
    return false;
}

void VolumeEntry::relocate(const std::shared_ptr<FileEntry>& file, unsigned first) {
    copyBlocks(file->_firstBlock, first, file->blocks());
    const unsigned oldFirst = file->_firstBlock, oldLast = file->_lastBlock;
    file->_firstBlock = first;
    file->_lastBlock = first + (oldLast - oldFirst);
    std::stable_sort(_files.begin(), _files.end(), byRun);
    try {
        commit({file.get()});
    } catch (...) {
        file->_firstBlock = oldFirst;
        file->_lastBlock = oldLast;
        std::stable_sort(_files.begin(), _files.end(), byRun);
        throw;
    }
    file->dropTextCache();
}

int VolumeEntry::krunch() {
    if (fileCapacity() == 0 && !_files.empty())
        fail("the files share the directory's only block", EIO);
    unsigned end = _lastBlock;
    bool moves = false;
    for (const auto& file : _files) {
        // A run past the device's end could not be moved and would fail half-way.
        if (file->_firstBlock < end || file->_lastBlock < file->_firstBlock ||
            file->_firstBlock >= _volumeBlocks || file->_lastBlock > _cache->blocks())
            fail("a file lies outside the volume or over another", EIO);
        moves = moves || file->_firstBlock != end;
        end = file->_lastBlock;
    }
    if (!moves)
        return 0;
    checkWritable();
    end = _lastBlock;
    // A copy of the list: relocation reorders it.
    const std::vector<std::shared_ptr<FileEntry>> files = _files;
    for (const auto& file : files) {
        const unsigned n = file->blocks();
        if (file->_firstBlock != end) {
            if (end + n > file->_firstBlock) {
                // The new run overlaps the old one: the file goes through a third place first.
                const unsigned bounce = freeRun(n, end, file->_lastBlock);
                if (bounce < _volumeBlocks)
                    relocate(file, bounce);
            }
            if (end + n <= file->_firstBlock)
                relocate(file, end);
        }
        end = file->_lastBlock;
    }
    return 0;
}

void VolumeEntry::makeRoom(FileEntry& file, uint64_t bytes) {
    if (bytes <= file._maxFileSize)
        return;
    checkWritable();
    if (file._parent.lock().get() != this)
        fail(std::string("'") + file.name() + "' is no longer on the volume", EROFS);
    const uint64_t wanted = (bytes + kBlock - 1) / kBlock;
    if (wanted > _volumeBlocks)
        fail("no free run of " + std::to_string(wanted) + " blocks", ENOSPC);
    const unsigned blocks = static_cast<unsigned>(wanted);
    std::shared_ptr<FileEntry> self;
    for (const auto& f : _files)
        if (f.get() == &file)
            self = f;
    unsigned first = freeRun(blocks, file._firstBlock, file._lastBlock);
    if (first >= _volumeBlocks) {
        // Compaction gathers the free space after the last file, where the file then grows:
        // it goes to the end first when it is not the last one already.
        if (freeBlocks(true) + file.blocks() < blocks)
            fail("the volume has " + std::to_string(freeBlocks(true)) + " free blocks, " +
                     std::to_string(blocks - file.blocks()) + " more are needed",
                 ENOSPC);
        const unsigned end = _files.back()->_lastBlock;
        if (_files.back() != self && _volumeBlocks >= end + file.blocks())
            relocate(self, end);
        krunch();
        if (bytes <= file._maxFileSize)
            return;
        first = freeRun(blocks, file._firstBlock, file._lastBlock);
        if (first >= _volumeBlocks)
            fail("no free run of " + std::to_string(blocks) +
                     " blocks, even after compacting the volume",
                 ENOSPC);
    }
    relocate(self, first);
}

} // namespace Pascal
