#include "Pascal/FileEntry.h"

#include "Device/BlockDevice.h"
#include "Endian/Endian.h"
#include "Pascal/TextWriter.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Exception.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Pascal {

namespace {

constexpr uint8_t kDLE = 16;
constexpr uint8_t kCR = 13;

// The length of the run of plain characters (no padding, DLE or CR) at `p`, at most `n`. Most
// of a text is such runs, so they are scanned many bytes at a time: sixteen with SSE2, else
// eight, where a byte equal to one of the three leaves a zero byte in one of three differences
// and the lowest flagged byte is the first such byte.
#if defined(__SSE2__)
// One bit for each of the sixteen bytes that is padding, DLE or CR.
unsigned specialBytes(__m128i v) {
    const __m128i zero = _mm_setzero_si128(), dle = _mm_set1_epi8(static_cast<char>(kDLE)),
                  cr = _mm_set1_epi8(static_cast<char>(kCR));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, zero), _mm_cmpeq_epi8(v, dle)),
                                     _mm_cmpeq_epi8(v, cr));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

unsigned plainRun(const uint8_t* p, unsigned n) {
    unsigned i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16)
        if (const unsigned mask =
                specialBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))))
            return i + static_cast<unsigned>(std::countr_zero(mask));
#endif
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto hasZero = [](uint64_t v) { return (v - ones) & ~v & highs; };
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, sizeof v);
        if (const uint64_t m =
                hasZero(v) | hasZero(v ^ (ones * kDLE)) | hasZero(v ^ (ones * kCR))) {
            if constexpr (std::endian::native == std::endian::little)
                return i + static_cast<unsigned>(std::countr_zero(m)) / 8;
            break;
        }
    }
    while (i < n && p[i] != 0 && p[i] != kDLE && p[i] != kCR)
        ++i;
    return i;
}

[[noreturn]] void fail(const std::string& what, int error) {
    throw Pellix::POSIXException("Pascal: " + what, error);
}

constexpr unsigned kBlock = Device::kBlockSize;
constexpr unsigned kPage = 2 * kBlock;
constexpr unsigned kLongestRun = 223; // 32 + 223 is the largest count byte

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
        throw Pellix::POSIXException("FileEntry::FileEntry: Invalid file name.", EINVAL);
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
    auto volume = liveVolume();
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
    if (size - done >= kBlock) {
        const unsigned whole = (size - done) / kBlock;
        volume->readBlocks(block, whole, buffer + done);
        block += whole;
        done += whole * kBlock;
    }
    if (size > done) {
        volume->readBlock(block, scratch);
        std::memcpy(buffer + done, scratch, size - done);
        done = size;
    }
    return done;
}

unsigned FileEntry::textReadPage(unsigned block, uint8_t* raw) {
    auto volume = liveVolume();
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
    // Stores what fits and counts everything, so that a call without output measures the page.
    auto copy = [&](const uint8_t* from, unsigned n) {
        if (count < capacity)
            std::memcpy(output + count, from, std::min(n, capacity - count));
        count += n;
    };
    auto fill = [&](uint8_t c, unsigned n) {
        if (count < capacity)
            std::memset(output + count, c, std::min(n, capacity - count));
        count += n;
    };
    bool dle = false;
    for (unsigned i = 0; i < length;) {
        uint8_t c = raw[i];
        if (c == 0) {
            ++i; // padding; a pending DLE stays pending
        } else if (dle) {
            dle = false;
            if (c > 32) {
#if defined(__SSE2__)
                if (c - 32u <= 16 && count + 16 <= capacity) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(output + count),
                                     _mm_set1_epi8(' '));
                    count += c - 32u;
                } else
#endif
                    fill(' ', c - 32u);
            }
            ++i;
        } else if (c == kDLE) {
            dle = true;
            ++i;
        } else if (c == kCR) {
            if (count < capacity)
                output[count] = '\n';
            ++count;
            ++i;
        } else {
            // A run of plain characters goes across in one copy: a byte at a time, decoding
            // was slower than the round trips of the read. Where the output has room for a
            // whole vector, sixteen bytes are stored as they are scanned; what lies past the
            // run is overwritten by what follows, or is past what the decode produced.
#if defined(__SSE2__)
            const unsigned from = i;
            bool ended = false;
            while (!ended && i + 16 <= kPage && count + 16 <= capacity) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + i));
                unsigned mask = specialBytes(v);
                if (length - i < 16)
                    mask |= 0xFFFFu << (length - i);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(output + count), v);
                const unsigned run = mask ? static_cast<unsigned>(std::countr_zero(mask)) : 16;
                i += run;
                count += run;
                ended = mask != 0;
            }
            if (ended || i != from)
                continue; // what stopped the scan is looked at afresh
#endif
            unsigned run = 1 + plainRun(raw + i + 1, length - i - 1);
            copy(raw + i, run);
            i += run;
        }
    }
    return count;
}

void FileEntry::textInit() {
    // Kept only once every page has decoded: a page that cannot be read must fail every later
    // request too, not leave the pages before it standing as the whole text.
    std::vector<unsigned> sizes;
    unsigned total = 0;
    if (_lastBlock > _firstBlock)
        sizes.reserve((_lastBlock - _firstBlock - 1) / 2);
    // 64-bit steps: a run that ends at the top of the block numbers must not wrap.
    for (uint64_t block = uint64_t(_firstBlock) + 2; block < _lastBlock; block += 2) {
        unsigned n = textDecodePage(static_cast<unsigned>(block), nullptr, 0);
        sizes.push_back(n);
        total += n;
    }
    _pageSizes = std::move(sizes);
    _textSize = total;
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
        // under the cached size, what it did not produce reads as zeros. A page that the
        // request holds whole is decoded straight into it.
        uint8_t* to = within == 0 && n == pageSize ? buffer + done : scratch.data();
        unsigned produced = textDecodePage(block, to, pageSize);
        if (produced < pageSize)
            std::memset(to + produced, 0, pageSize - produced);
        if (to == scratch.data())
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
    if (kind > kLastKind)
        fail(std::to_string(kind) + " is not a Pascal file kind", EINVAL);
    auto volume = _parent.lock();
    if (volume)
        volume->checkWritable();
    _fileKind = kind;
    dropTextCache();
    if (volume)
        volume->writeEntry(this);
}

void FileEntry::setModification(Date date) {
    auto volume = writableVolume();
    _modification = date;
    volume->writeEntry(this);
}

void FileEntry::setName(const char* name) {
    unsigned length = ValidName(name);
    if (!length)
        throw Pellix::POSIXException("FileEntry::setName: Invalid file name.", EINVAL);
    _nameLength = length;
    storeUpperName(_name, name, length);
}

std::shared_ptr<VolumeEntry> FileEntry::liveVolume() const {
    auto volume = _parent.lock();
    if (!volume)
        fail(std::string("'") + name() + "' is no longer on a volume", EIO);
    return volume;
}

std::shared_ptr<VolumeEntry> FileEntry::writableVolume() {
    auto volume = _parent.lock();
    if (!volume)
        fail(std::string("'") + name() + "' is no longer on a volume", EROFS);
    volume->checkWritable();
    return volume;
}

void FileEntry::CheckName(const char* name) {
    if (ValidName(name))
        return;
    if (name && std::strlen(name) > kMaxNameLength)
        fail(std::string("'") + name + "' is longer than " + std::to_string(kMaxNameLength) +
                 " characters",
             ENAMETOOLONG);
    fail(std::string("'") + (name ? name : "") + "' is not a name Pascal can hold", EINVAL);
}

void FileEntry::zeroRange(VolumeEntry& volume, unsigned from, unsigned to) {
    // Positions, not the last block's lastByte, say where to start: a run with no block at
    // all must not zero the block before it.
    while (from < to) {
        unsigned block = _firstBlock + from / kBlock;
        unsigned within = from % kBlock;
        unsigned n = std::min(kBlock - within, to - from);
        uint8_t data[kBlock];
        volume.readBlock(block, data);
        std::memset(data + within, 0, n);
        volume.writeBlock(block, data);
        from += n;
    }
}

int FileEntry::write(const uint8_t* data, unsigned size, unsigned offset) {
    auto volume = writableVolume();
    if (_fileKind == kTextKind)
        fail(std::string("'") + name() + "' is text, written whole through a TextWriter", EINVAL);
    if (size == 0)
        return 0; // as for POSIX files: no change, not even past the end
    uint64_t old = dataFileSize();
    uint64_t end = std::max(uint64_t(offset) + size, old);
    if (end > _maxFileSize)
        fail(std::string("no room for '") + name() + "' to grow to " + std::to_string(end) +
                 " bytes",
             ENOSPC);
    // The data first, in ascending order, then the entry: a write cut short leaves the old
    // bytes with a prefix of the new ones over them, and the old size.
    if (offset > old)
        zeroRange(*volume, static_cast<unsigned>(old), offset);
    unsigned block = _firstBlock + offset / kBlock;
    unsigned within = offset % kBlock;
    unsigned done = 0;
    while (done < size) {
        unsigned n = std::min(kBlock - within, size - done);
        uint8_t target[kBlock];
        if (n < kBlock)
            volume->readBlock(block, target);
        std::memcpy(target + within, data + done, n);
        volume->writeBlock(block, target);
        done += n;
        within = 0;
        ++block;
    }
    if (end > old)
        setFileSize(static_cast<unsigned>(end));
    dropTextCache();
    _modification = Date::Today();
    volume->writeEntry(this);
    return static_cast<int>(size);
}

int FileEntry::write(const TextWriter& text) {
    auto volume = writableVolume();
    if (_fileKind != kTextKind)
        fail(std::string("'") + name() + "' is not a text file", EINVAL);
    // Whole pages only, as the p-System reads them: a half page is padded with zeros.
    const unsigned n = (text.blocks() + 1) / 2 * 2;
    if (uint64_t(n) * kBlock > _maxFileSize)
        fail(std::string("no room for '") + name() + "' to hold " + std::to_string(n) +
                 " blocks of text",
             ENOSPC);
    // Blocks that are already what they should be are not written again: appending to a text
    // rewrites only its last page and what follows.
    static const uint8_t kZero[kBlock] = {};
    uint8_t current[kBlock];
    for (unsigned i = 0; i < n; ++i) {
        const uint8_t* block = text.data(i) ? text.data(i) : kZero;
        if (_firstBlock + i < _lastBlock) {
            volume->readBlock(_firstBlock + i, current);
            if (std::memcmp(current, block, kBlock) == 0)
                continue;
        }
        volume->writeBlock(_firstBlock + i, block);
    }
    _modification = Date::Today();
    setFileSize(n * kBlock);
    dropTextCache();
    volume->writeEntry(this);
    return static_cast<int>(n * kBlock);
}

int FileEntry::truncate(unsigned size) {
    auto volume = writableVolume();
    if (size == fileSize())
        return 0;
    if (_fileKind == kTextKind) {
        if (size != 0)
            fail(std::string("'") + name() + "' is text: it can only be emptied", EINVAL);
        // An emptied text file keeps its header page and no text page, so that it reads as
        // empty text here and wherever it is opened next.
        truncateCommon(kPage);
        _pageSizes.emplace();
        _textSize = 0;
    } else {
        truncateCommon(size);
    }
    _modification = Date::Today();
    volume->writeEntry(this);
    return 0;
}

int FileEntry::truncateCommon(unsigned size) {
    auto volume = writableVolume();
    // The raw run is resized, whatever the kind: a text file's decoded size says nothing
    // about where its blocks end.
    unsigned old = dataFileSize();
    if (size == old)
        return 0;
    if (size > old) {
        if (size > _maxFileSize)
            fail(std::string("no room for '") + name() + "' to grow to " + std::to_string(size) +
                     " bytes",
                 ENOSPC);
        zeroRange(*volume, old, size);
    }
    // Shrinking leaves the blocks past the new end as they are; they become free space.
    setFileSize(size);
    dropTextCache();
    return 0;
}

void FileEntry::setFileSize(unsigned size) {
    if (size == 0) {
        _lastBlock = _firstBlock + 1;
        _lastByte = 0;
    } else if (size % kBlock) {
        _lastBlock = _firstBlock + size / kBlock + 1;
        _lastByte = size % kBlock;
    } else {
        _lastBlock = _firstBlock + size / kBlock;
        _lastByte = kBlock;
    }
}

bool FileEntry::Compress(std::string& line) {
    if (line.size() < 3 || line[0] != ' ')
        return false;
    size_t run = line.find_first_not_of(' ');
    if (run == std::string::npos)
        run = line.size();
    if (run < 3)
        return false;
    size_t k = std::min<size_t>(run, kLongestRun);
    const char pair[2] = {static_cast<char>(kDLE), static_cast<char>(32 + k)};
    line.replace(0, k, pair, 2);
    return true;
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
