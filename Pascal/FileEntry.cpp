#include "Pascal/FileEntry.h"

#include "Device/BlockDevice.h"
#include "Endian/Endian.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Exception.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace Pascal {

namespace {

constexpr uint8_t kDLE = 16;
constexpr uint8_t kCR = 13;
constexpr unsigned kBlock = Device::kBlockSize;
constexpr unsigned kPage = 2 * kBlock;

void storeUpperName(char (&field)[16], const char* name, unsigned length) {
    std::memset(field, 0, sizeof field);
    for (unsigned i = 0; i < length; ++i)
        field[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
}

} // namespace

FileEntry::FileEntry(Key)
    : _status(0), _nameLength(0), _name{}, _lastByte(0), _maxFileSize(0), _textSize(0) {}

FileEntry::~FileEntry() = default;

std::shared_ptr<FileEntry> FileEntry::Open(const void* bytes) {
    auto entry = std::make_shared<FileEntry>(Key());
    entry->init(bytes);
    entry->_status = LittleEndian::Read8(bytes, 5) & 1;
    // A damaged length byte is clipped to the 15 characters the record can hold.
    unsigned length = LittleEndian::Read8(bytes, 6);
    entry->_nameLength = std::min(length, kMaxNameLength);
    std::memcpy(entry->_name, static_cast<const uint8_t*>(bytes) + 7, entry->_nameLength);
    entry->_lastByte = LittleEndian::Read16(bytes, 22);
    entry->_modification = Date(LittleEndian::Read16(bytes, 24));
    return entry;
}

std::shared_ptr<FileEntry> FileEntry::Create(const char* name, unsigned kind) {
    unsigned length = ValidName(name);
    if (!length)
        throw Pellix::Exception("FileEntry::FileEntry: Invalid file name.");
    auto entry = std::make_shared<FileEntry>(Key());
    entry->_nameLength = length;
    storeUpperName(entry->_name, name, length);
    entry->_fileKind = kind;
    entry->_modification = Date::Today();
    return entry;
}

void FileEntry::writeDirectoryEntry(LittleEndian::IOBuffer* buffer) {
    Entry::writeDirectoryEntry(buffer);
    buffer->write8(_status ? 1 : 0);
    buffer->write8(static_cast<unsigned char>(_nameLength));
    buffer->writeBytes(_name, kMaxNameLength);
    buffer->write16(static_cast<unsigned short>(_lastByte));
    buffer->write16(static_cast<uint16_t>(_modification));
}

unsigned FileEntry::fileSize() {
    return _fileKind == kTextKind ? textFileSize() : dataFileSize();
}

unsigned FileEntry::dataFileSize() const {
    unsigned n = blocks();
    if (n == 0)
        return 0;
    return (n - 1) * kBlock + usedInLastBlock();
}

unsigned FileEntry::textFileSize() {
    if (!_pageSizes)
        textInit();
    return _textSize;
}

unsigned FileEntry::read(uint8_t* buffer, unsigned size, unsigned offset) {
    unsigned fsize = fileSize();
    if (offset >= fsize)
        return 0;
    if (uint64_t(offset) + size > fsize)
        size = fsize - offset;
    if (size == 0)
        return 0;
    return _fileKind == kTextKind ? textRead(buffer, size, offset) : dataRead(buffer, size, offset);
}

unsigned FileEntry::dataRead(uint8_t* buffer, unsigned size, unsigned offset) {
    auto volume = _parent.lock();
    if (!volume) {
        errno = EROFS;
        return 0;
    }
    unsigned block = _firstBlock + offset / kBlock;
    unsigned within = offset % kBlock;
    unsigned done = 0;
    uint8_t scratch[kBlock];
    if (within) {
        unsigned n = std::min(kBlock - within, size);
        volume->readBlock(block++, scratch);
        std::memcpy(buffer, scratch + within, n);
        done += n;
    }
    while (size - done >= kBlock) {
        volume->readBlock(block++, buffer + done);
        done += kBlock;
    }
    if (size > done) {
        volume->readBlock(block, scratch);
        std::memcpy(buffer + done, scratch, size - done);
        done = size;
    }
    return done;
}

unsigned FileEntry::textReadPage(unsigned block, uint8_t* raw) {
    auto volume = _parent.lock();
    if (!volume) {
        errno = EROFS;
        return 0;
    }
    volume->readBlock(block, raw);
    if (block + 1 == _lastBlock)
        return usedInLastBlock();
    volume->readBlock(block + 1, raw + kBlock);
    return block + 2 == _lastBlock ? kBlock + usedInLastBlock() : kPage;
}

unsigned FileEntry::textDecodePage(unsigned block, uint8_t* output, unsigned capacity) {
    uint8_t raw[kPage];
    unsigned length = textReadPage(block, raw);
    if (!output)
        capacity = 0;
    unsigned count = 0;
    auto put = [&](uint8_t c, unsigned times) {
        for (unsigned i = 0; i < times; ++i, ++count)
            if (count < capacity)
                output[count] = c;
    };
    bool dle = false;
    for (unsigned i = 0; i < length; ++i) {
        uint8_t c = raw[i];
        if (c == 0)
            continue; // padding; a pending DLE stays pending
        if (dle) {
            dle = false;
            if (c > 32)
                put(' ', c - 32u);
        } else if (c == kDLE) {
            dle = true;
        } else if (c == kCR) {
            put('\n', 1);
        } else {
            put(c, 1);
        }
    }
    return count;
}

void FileEntry::textInit() {
    _pageSizes.emplace();
    _textSize = 0;
    if (_lastBlock > _firstBlock)
        _pageSizes->reserve((_lastBlock - _firstBlock - 1) / 2);
    // 64-bit steps: a run that ends at the top of the block numbers must not wrap.
    for (uint64_t block = uint64_t(_firstBlock) + 2; block < _lastBlock; block += 2) {
        unsigned n = textDecodePage(static_cast<unsigned>(block), nullptr, 0);
        _pageSizes->push_back(n);
        _textSize += n;
    }
}

unsigned FileEntry::textRead(uint8_t* buffer, unsigned size, unsigned offset) {
    if (!_pageSizes)
        textInit();
    const std::vector<unsigned>& sizes = *_pageSizes;
    size_t k = 0;
    uint64_t start = 0;
    while (k < sizes.size() && offset >= start + sizes[k])
        start += sizes[k++];
    unsigned within = static_cast<unsigned>(offset - start);
    unsigned done = 0;
    std::vector<uint8_t> scratch;
    while (done < size && k < sizes.size()) {
        unsigned block = _firstBlock + 2 + 2 * static_cast<unsigned>(k);
        unsigned pageSize = sizes[k];
        if (scratch.size() < pageSize)
            scratch.resize(pageSize);
        unsigned n = std::min(size - done, pageSize - within);
        // The decode stores no more than the buffer holds; should the page have changed
        // under the cached size, what it did not produce reads as zeros.
        unsigned produced = textDecodePage(block, scratch.data(), pageSize);
        if (produced < pageSize)
            std::memset(scratch.data() + produced, 0, pageSize - produced);
        std::memcpy(buffer + done, scratch.data() + within, n);
        done += n;
        within = 0;
        ++k;
    }
    return done;
}

void FileEntry::dropTextCache() {
    _pageSizes.reset();
    _textSize = 0;
}

void FileEntry::setFileKind(unsigned kind) {
    auto volume = _parent.lock();
    if (volume && volume->readOnly())
        throw Pellix::POSIXException("FileEntry::setFileKind: Read-only volume.", EROFS);
    _fileKind = kind;
    dropTextCache();
    if (volume)
        volume->writeEntry(this);
}

void FileEntry::setName(const char* name) {
    unsigned length = ValidName(name);
    if (!length)
        throw Pellix::ProDOSException("FileEntry::setName: Invalid file name.", 64);
    _nameLength = length;
    storeUpperName(_name, name, length);
}

bool FileEntry::Uncompress(std::string& line) {
    if (line.size() < 2 || static_cast<uint8_t>(line[0]) != kDLE)
        return false;
    unsigned n = static_cast<uint8_t>(line[1]);
    if (n < 32)
        n = 32;
    line.replace(0, 2, n - 32, ' ');
    return true;
}

} // namespace Pascal
