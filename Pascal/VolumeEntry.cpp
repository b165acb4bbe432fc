#include "Pascal/VolumeEntry.h"

#include "Cache/BlockCache.h"
#include "Device/BlockDevice.h"
#include "Endian/Endian.h"
#include "Pascal/FileEntry.h"
#include "Pellix/Exception.h"

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace Pascal {

namespace {

constexpr unsigned kBlock = Device::kBlockSize;
constexpr int kBadPathSyntax = 64;
constexpr int kDirectoryError = 81;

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
    init(header);

    // Damaged headers are refused before anything is allocated or read for them.
    if (_lastBlock < 2 || _lastBlock > _cache->blocks())
        throw Pellix::ProDOSException("VolumeEntry::VolumeEntry: Invalid directory.",
                                      kDirectoryError);
    // A region of one block or less still has block 2 to take entries from.
    uint64_t regionBytes = uint64_t(_lastBlock > 3 ? directoryBlocks() : 1) * kBlock;
    uint64_t usedBytes = (uint64_t(_fileCount) + 1) * kEntrySize;
    if (usedBytes > regionBytes)
        throw Pellix::ProDOSException("VolumeEntry::VolumeEntry: Invalid file count.",
                                      kDirectoryError);

    // Only the blocks that hold entries are read.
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

    unsigned end = _lastBlock;
    for (const auto& file : _files) {
        if (file->_firstBlock > file->_lastBlock || file->_firstBlock >= _volumeBlocks ||
            file->_lastBlock > _volumeBlocks || file->_firstBlock < end)
            throw Pellix::ProDOSException("VolumeEntry::VolumeEntry: Invalid file entry.",
                                          kDirectoryError);
        end = file->_lastBlock;
    }
    calcMaxFileSize();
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
    for (unsigned i = 0; i < count; ++i)
        _cache->read(first + i, buffer.get() + size_t(i) * kBlock);
    return buffer;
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
    uint8_t* block = static_cast<uint8_t*>(loadBlock(2));
    LittleEndian::IOBuffer buffer(block, kBlock);
    writeDirectoryEntry(&buffer);
    unloadBlock(2, true);
}

void VolumeEntry::writeEntry(FileEntry* file) {
    if (readOnly())
        throw Pellix::POSIXException("VolumeEntry::writeEntry: Read-only volume.", EROFS);
    unsigned address = file->entryAddress();
    unsigned block = address / kBlock;
    unsigned offset = address % kBlock;
    if (block == (address + kEntrySize - 1) / kBlock) {
        uint8_t* data = static_cast<uint8_t*>(loadBlock(block));
        LittleEndian::IOBuffer buffer(data + offset, kEntrySize);
        try {
            file->writeDirectoryEntry(&buffer);
        } catch (...) {
            unloadBlock(block, false);
            throw;
        }
        unloadBlock(block, true);
    } else {
        auto data = readBlocks(block, 2);
        LittleEndian::IOBuffer buffer(data.get() + offset, kEntrySize);
        file->writeDirectoryEntry(&buffer);
        writeBlocks(data.get(), block, 2);
    }
}

} // namespace Pascal
