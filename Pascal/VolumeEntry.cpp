#include "Pascal/VolumeEntry.h"

#include "Cache/BlockCache.h"
#include "Device/BlockDevice.h"
#include "Endian/Endian.h"
#include "Pascal/FileEntry.h"
#include "Pascal/VolumeDirectory.h"
#include "Pellix/Exception.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <strings.h>

namespace Pascal {

namespace {

constexpr unsigned kBlock = Device::kBlockSize;
constexpr int kBadPathSyntax = 64;
constexpr int kDirectoryError = 81;
constexpr int kDamagedBitMap = 90; // what krunch answers for an impossible layout
constexpr unsigned kNewDirectoryEnd = 6;
constexpr unsigned kMaxVolumeBlocks = 65535; // the header's size field is 16 bits

} // namespace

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
        throw Pellix::Exception("VolumeEntry::VolumeEntry: No device.");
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
        throw Pellix::ProDOSException("VolumeEntry::VolumeEntry: " + problem, kDirectoryError);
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
        throw Pellix::Exception("VolumeEntry::VolumeEntry: No device.");
    unsigned size = std::min(_device->blocks(), kMaxVolumeBlocks);
    if (size < kNewDirectoryEnd)
        throw Pellix::Exception("VolumeEntry::VolumeEntry: device too small.");
    unsigned length = ValidName(name);
    if (!length)
        throw Pellix::ProDOSException("VolumeEntry::VolumeEntry: Invalid volume name.",
                                      kBadPathSyntax);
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
    for (unsigned block = 2; block < kNewDirectoryEnd; ++block)
        _cache->zeroBlock(block);
    writeEntry();
    sync();
}

VolumeEntry::~VolumeEntry() = default;

void VolumeEntry::init(const void* bytes) {
    Entry::init(bytes);
    _nameLength = LittleEndian::Read8(bytes, 6);
    if (_nameLength > kMaxNameLength)
        throw Pellix::ProDOSException("VolumeEntry::init: invalid name length", kBadPathSyntax);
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
    uint64_t entries = uint64_t(directoryBlocks()) * kBlock / kEntrySize;
    return static_cast<unsigned>(std::min<uint64_t>(kMaxFiles, entries - 1));
}

int VolumeEntry::indexByName(const char* name) const {
    if (!name)
        return -1;
    for (size_t k = 0; k < _files.size(); ++k)
        if (::strcasecmp(_files[k]->name(), name) == 0)
            return static_cast<int>(k);
    return -1;
}

void VolumeEntry::renumber() {
    for (size_t k = 0; k < _files.size(); ++k)
        _files[k]->_entryAddress = static_cast<unsigned>(kDirectoryStart + kEntrySize * (k + 1));
}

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
    _cache->read(block, buffer);
}

void VolumeEntry::writeBlock(unsigned block, const void* buffer) {
    _cache->write(block, buffer);
}

std::unique_ptr<uint8_t[]> VolumeEntry::readBlocks(unsigned first, unsigned count) {
    auto buffer = std::make_unique<uint8_t[]>(size_t(count) * kBlock);
    _cache->read(first, count, buffer.get());
    return buffer;
}

void VolumeEntry::readBlocks(unsigned first, unsigned count, void* buffer) {
    _cache->read(first, count, buffer);
}

void VolumeEntry::writeBlocks(const void* buffer, unsigned first, unsigned count) {
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    for (unsigned i = 0; i < count; ++i)
        _cache->write(first + i, bytes + size_t(i) * kBlock);
}

void* VolumeEntry::loadBlock(unsigned block) {
    return _cache->acquire(block);
}

void VolumeEntry::unloadBlock(unsigned block, bool dirty) {
    _cache->release(block, dirty);
}

void VolumeEntry::sync() {
    _cache->sync();
}

std::unique_ptr<uint8_t[]> VolumeEntry::readDirectoryHeader() {
    return readBlocks(2, directoryBlocks());
}

void VolumeEntry::writeDirectoryHeader(const void* buffer) {
    writeBlocks(buffer, 2, directoryBlocks());
}

void VolumeEntry::writeEntry() {
    if (readOnly())
        throw Pellix::POSIXException("VolumeEntry::writeEntry: Read-only volume.", EROFS);
    uint8_t block[kBlock];
    readBlock(2, block);
    LittleEndian::IOBuffer buffer(block, kBlock);
    writeDirectoryEntry(&buffer);
    writeBlock(2, block);
}

void VolumeEntry::writeEntry(FileEntry* file) {
    if (readOnly())
        throw Pellix::POSIXException("VolumeEntry::writeEntry: Read-only volume.", EROFS);
    unsigned address = file->entryAddress();
    unsigned block = address / kBlock;
    unsigned offset = address % kBlock;
    if (block == (address + kEntrySize - 1) / kBlock) {
        uint8_t data[kBlock];
        readBlock(block, data);
        LittleEndian::IOBuffer buffer(data + offset, kEntrySize);
        file->writeDirectoryEntry(&buffer);
        writeBlock(block, data);
    } else {
        auto data = readBlocks(block, 2);
        LittleEndian::IOBuffer buffer(data.get() + offset, kEntrySize);
        file->writeDirectoryEntry(&buffer);
        writeBlocks(data.get(), block, 2);
    }
}

} // namespace Pascal

namespace Pascal {

std::shared_ptr<FileEntry> VolumeEntry::create(const char* name, unsigned blocks) {
    if (readOnly()) {
        errno = EROFS;
        return {};
    }
    if (_fileCount >= fileCapacity()) {
        errno = ENOSPC;
        return {};
    }
    if (!FileEntry::ValidName(name)) {
        errno = EINVAL;
        return {};
    }
    if (indexByName(name) >= 0) {
        errno = EEXIST;
        return {};
    }

    // First fit in directory order; the file takes at least one block.
    unsigned want = std::max(blocks, 1u);
    unsigned end = _lastBlock;
    size_t index = 0;
    unsigned gap = 0;
    for (; index < _files.size(); ++index) {
        unsigned first = _files[index]->_firstBlock;
        if (first > end && first - end >= want) {
            gap = first - end;
            break;
        }
        end = _files[index]->_lastBlock;
    }
    bool append = index == _files.size();
    if (append) {
        if (_volumeBlocks <= end || _volumeBlocks - end < want) {
            errno = ENOSPC;
            return {};
        }
        gap = _volumeBlocks - end;
    }

    auto file = FileEntry::Create(name, 0);
    file->_firstBlock = end;
    file->_lastBlock = end + 1;
    file->_lastByte = 0;
    file->_maxFileSize = gap * kBlock;
    file->_parent = thisPointer();
    // Read before anything changes, so that a failing read leaves the volume as it was.
    std::unique_ptr<uint8_t[]> directory;
    if (!append)
        directory = readDirectoryHeader();

    _files.insert(_files.begin() + static_cast<std::ptrdiff_t>(index), file);
    ++_fileCount;
    file->setInode(++_inodeGenerator);
    renumber();
    // The file before the new one can no longer grow past its end.
    calcMaxFileSize();

    if (append) {
        writeEntry(file.get());
        writeEntry();
    } else {
        uint8_t* region = directory.get();
        size_t slot = kEntrySize * (index + 1);
        std::memmove(region + slot + kEntrySize, region + slot,
                     kEntrySize * (_fileCount - 1 - index));
        LittleEndian::IOBuffer header(region, kEntrySize);
        writeDirectoryEntry(&header);
        LittleEndian::IOBuffer record(region + slot, kEntrySize);
        file->writeDirectoryEntry(&record);
        writeDirectoryHeader(region);
    }
    sync();
    return file;
}

void VolumeEntry::remove(unsigned index) {
    auto directory = readDirectoryHeader();
    std::shared_ptr<FileEntry> file = _files[index];
    _files.erase(_files.begin() + index);
    --_fileCount;
    renumber();
    // The file before it inherits its room.
    calcMaxFileSize();

    uint8_t* region = directory.get();
    size_t slot = kEntrySize * (index + 1);
    std::memmove(region + slot, region + slot + kEntrySize, kEntrySize * (_fileCount - index));
    std::memset(region + kEntrySize * (_fileCount + 1), 0, kEntrySize);
    LittleEndian::IOBuffer header(region, kEntrySize);
    writeDirectoryEntry(&header);
    writeDirectoryHeader(region);
    // Its slot now belongs to another file: a holder of the entry must never write it there.
    file->_parent.reset();
}

int VolumeEntry::changeableIndex(const char* name, bool renames, const char* newName) const {
    if (readOnly()) {
        errno = EROFS;
        return -1;
    }
    int index = indexByName(name);
    if (index < 0) {
        errno = ENOENT;
        return -1;
    }
    if (renames && !FileEntry::ValidName(newName)) {
        errno = EINVAL;
        return -1;
    }
    // A directory that ends at its header has no slot to change.
    if (fileCapacity() == 0) {
        errno = EIO;
        return -1;
    }
    return index;
}

int VolumeEntry::unlink(const char* name) {
    int index = changeableIndex(name, false, nullptr);
    if (index < 0)
        return -1;
    remove(static_cast<unsigned>(index));
    sync();
    return 0;
}

int VolumeEntry::rename(const char* oldName, const char* newName) {
    int index = changeableIndex(oldName, true, newName);
    if (index < 0)
        return -1;
    std::shared_ptr<FileEntry> file = _files[index];
    int other = indexByName(newName);
    if (other >= 0 && _files[other] != file)
        remove(static_cast<unsigned>(other));
    file->setName(newName);
    writeEntry(file.get());
    sync();
    return 0;
}

int VolumeEntry::copy(const char* oldName, const char* newName) {
    int index = changeableIndex(oldName, true, newName);
    if (index < 0)
        return -1;
    std::shared_ptr<FileEntry> source = _files[index];
    unsigned n = source->blocks();
    // Room for a new target (one block at least) is checked before a too small target is
    // removed, so a copy that cannot be placed leaves the target as it was.
    unsigned want = std::max(n, 1u);
    int targetIndex = indexByName(newName);
    std::shared_ptr<FileEntry> target;
    if (targetIndex >= 0)
        target = _files[targetIndex];
    if (target && target->_maxFileSize < uint64_t(n) * kBlock) {
        if (maxContiguousBlocks() < want) {
            errno = ENOSPC;
            return -1;
        }
        // A second file of that name (a damaged directory) would make the create below fail
        // after the first was removed.
        for (size_t k = targetIndex + 1; k < _files.size(); ++k)
            if (::strcasecmp(_files[k]->name(), newName) == 0) {
                errno = EEXIST;
                return -1;
            }
        remove(static_cast<unsigned>(targetIndex));
        target.reset();
    }
    if (!target) {
        if (maxContiguousBlocks() < want) {
            errno = ENOSPC;
            return -1;
        }
        target = create(newName, n);
        if (!target)
            return -1;
    }

    target->_fileKind = source->_fileKind;
    target->_lastByte = source->_lastByte;
    target->_lastBlock = target->_firstBlock + n;
    target->_modification = Date::Today();
    target->dropTextCache();
    if (target != source) {
        uint8_t buffer[kBlock];
        for (unsigned i = 0; i < n; ++i) {
            readBlock(source->_firstBlock + i, buffer);
            writeBlock(target->_firstBlock + i, buffer);
        }
    }
    writeEntry(target.get());
    sync();
    return 0;
}

bool VolumeEntry::canKrunch() const {
    unsigned end = _lastBlock;
    for (const auto& file : _files) {
        if (file->_firstBlock != end)
            return true;
        end = file->_lastBlock;
    }
    return false;
}

int VolumeEntry::krunch() {
    if (fileCapacity() == 0 && !_files.empty())
        return kDamagedBitMap; // the files share the directory's only block
    unsigned end = _lastBlock;
    bool moves = false;
    for (const auto& file : _files) {
        // A run past the device's end could not be moved and would fail half-way.
        if (file->_firstBlock < end || file->_lastBlock < file->_firstBlock ||
            file->_firstBlock >= _volumeBlocks || file->_lastBlock > _cache->blocks())
            return kDamagedBitMap;
        if (file->_firstBlock != end)
            moves = true;
        end = file->_lastBlock;
    }
    if (!moves)
        return 0;
    if (readOnly()) {
        errno = EROFS;
        return -1;
    }

    auto directory = readDirectoryHeader();
    end = _lastBlock;
    uint8_t buffer[kBlock];
    for (size_t k = 0; k < _files.size(); ++k) {
        FileEntry* file = _files[k].get();
        if (file->_firstBlock != end) {
            unsigned old = file->_firstBlock;
            unsigned n = file->blocks();
            file->_firstBlock = end;
            file->_lastBlock = end + n;
            LittleEndian::IOBuffer record(directory.get() + kEntrySize * (k + 1), kEntrySize);
            file->writeDirectoryEntry(&record);
            // Ascending order is safe where the old and new runs overlap: each source block
            // is read before any destination reaches it.
            for (unsigned j = 0; j < n; ++j) {
                readBlock(old + j, buffer);
                writeBlock(end + j, buffer);
                _cache->zeroBlock(old + j);
            }
        }
        end = file->_lastBlock;
    }
    writeDirectoryHeader(directory.get());
    sync();
    calcMaxFileSize();
    return 0;
}

} // namespace Pascal
