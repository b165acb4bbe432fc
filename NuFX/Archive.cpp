#include "NuFX/Archive.h"

#include "Endian/Endian.h"
#include "File/File.h"
#include "NuFX/BZip2Expander.h"
#include "NuFX/Crc16.h"
#include "NuFX/DeflateExpander.h"
#include "NuFX/LZCExpander.h"
#include "NuFX/LZWExpander.h"
#include "NuFX/Sink.h"
#include "NuFX/SqueezeExpander.h"
#include "NuFX/ThreadWriter.h"
#include "Pellix/Exception.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace NuFX {

namespace {

constexpr size_t kBinaryIIHeaderSize = 128;
constexpr uint8_t kBinaryIISignature[3] = {0x0A, 0x47, 0x4C};
constexpr size_t kMasterHeaderSize = 48;
constexpr uint8_t kMasterSignature[6] = {0x4E, 0xF5, 0x46, 0xE9, 0x6C, 0xE5};
constexpr uint8_t kRecordSignature[4] = {0x4E, 0xF5, 0x46, 0xD8};
// A version 0 record header: the fixed fields up to the old filename length, inclusive.
constexpr unsigned kMinRecordHeader = 0x3A;
constexpr unsigned kThreadHeaderSize = 16;

// Exactly `length` bytes from `offset`; false when the file ends first or cannot be read.
bool readFully(int fd, uint8_t* buffer, size_t length, off_t offset) {
    for (size_t done = 0; done < length;) {
        ssize_t n = ::pread(fd, buffer + done, length - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

Archive::Archive() = default;

Archive::~Archive() = default;

Error Archive::OpenReadOnly(const char* path, std::unique_ptr<Archive>& archive) {
    archive.reset();
    if (!path)
        return kErrInvalidArgument;
    // Never block on a FIFO or a device: only a regular file is an archive.
    File file(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, std::nothrow);
    if (!file.isValid())
        return kErrFileOpen;
    struct stat st;
    if (::fstat(file.fd(), &st) < 0)
        return kErrFileRead;
    if (!S_ISREG(st.st_mode))
        return kErrFileOpen;
    size_t size = static_cast<size_t>(st.st_size);
    if (size < kMasterHeaderSize)
        return kErrNotNuFX;

    std::unique_ptr<Archive> a(new (std::nothrow) Archive);
    if (!a)
        return kErrOutOfMemory;
    // The signatures first, so that a large file of another kind is not read whole.
    uint8_t start[kBinaryIIHeaderSize + sizeof kMasterSignature];
    const size_t startLength = std::min(size, sizeof start);
    if (!readFully(file.fd(), start, startLength, 0))
        return kErrFileRead;
    const size_t base =
        startLength >= kBinaryIIHeaderSize &&
                std::memcmp(start, kBinaryIISignature, sizeof kBinaryIISignature) == 0
            ? kBinaryIIHeaderSize
            : 0;
    if (startLength < base + sizeof kMasterSignature ||
        std::memcmp(start + base, kMasterSignature, sizeof kMasterSignature) != 0)
        return kErrNotNuFX;
    try {
        a->_bytes.resize(size);
    } catch (const std::bad_alloc&) {
        return kErrOutOfMemory;
    }
    if (!readFully(file.fd(), a->_bytes.data(), size, 0))
        return kErrFileRead;
    a->_data = a->_bytes.data();
    a->_length = size;
    if (Error e = a->readMasterHeader())
        return e;
    archive = std::move(a);
    return kErrNone;
}

Error Archive::OpenMemory(const void* data, size_t size, std::unique_ptr<Archive>& archive) {
    archive.reset();
    if (!data)
        return kErrInvalidArgument;
    if (size < kMasterHeaderSize)
        return kErrNotNuFX;
    std::unique_ptr<Archive> a(new (std::nothrow) Archive);
    if (!a)
        return kErrOutOfMemory;
    a->_data = static_cast<const uint8_t*>(data);
    a->_length = size;
    if (Error e = a->readMasterHeader())
        return e;
    archive = std::move(a);
    return kErrNone;
}

Error Archive::readMasterHeader() {
    if (_length >= kBinaryIIHeaderSize &&
        std::memcmp(_data, kBinaryIISignature, sizeof kBinaryIISignature) == 0)
        _base = kBinaryIIHeaderSize;
    if (_length - _base < kMasterHeaderSize)
        return kErrNotNuFX;
    const uint8_t* master = _data + _base;
    if (std::memcmp(master, kMasterSignature, sizeof kMasterSignature) != 0)
        return kErrNotNuFX;
    if (Crc16::Update(0, master + 8, kMasterHeaderSize - 8) != LittleEndian::Read16(master + 6))
        return kErrBadMasterHeaderCRC;
    _recordCount = LittleEndian::Read32(master + 0x08);
    _masterVersion = LittleEndian::Read16(master + 0x1C);
    _nextRecord = _base + kMasterHeaderSize;
    return kErrNone;
}

Error Archive::recordCount(uint32_t& count) const {
    count = _recordCount;
    return kErrNone;
}

Error Archive::recordIndexAt(uint32_t position, uint32_t& index) {
    if (Error e = readRecordsThrough(position))
        return e;
    index = _records[position]->index();
    return kErrNone;
}

Error Archive::record(uint32_t index, const Record*& record) {
    record = nullptr;
    // Record indexes are positions counted from 1.
    if (index == 0)
        return kErrRecordNotFound;
    if (Error e = readRecordsThrough(index - 1))
        return e;
    record = _records[index - 1].get();
    return kErrNone;
}

Error Archive::readRecordsThrough(uint32_t position) {
    if (position >= _recordCount)
        return kErrRecordNotFound;
    while (_records.size() <= position) {
        if (_recordError)
            return _recordError;
        std::unique_ptr<Record> r(new (std::nothrow) Record);
        if (!r)
            return kErrOutOfMemory;
        uint64_t next = 0;
        try {
            _recordError = readRecord(*r, next);
            if (!_recordError) {
                r->_index = static_cast<uint32_t>(_records.size() + 1);
                _records.push_back(std::move(r));
                _nextRecord = next;
            }
        } catch (const std::bad_alloc&) {
            _recordError = kErrOutOfMemory;
        }
    }
    return kErrNone;
}

Error Archive::readRecord(Record& record, uint64_t& next) {
    const uint64_t p = _nextRecord;
    if (p > _length || _length - p < 8)
        return kErrTruncated;
    const uint8_t* h = _data + p;
    if (std::memcmp(h, kRecordSignature, sizeof kRecordSignature) != 0)
        return kErrBadRecordHeader;
    unsigned attribCount = LittleEndian::Read16(h + 6);
    if (attribCount < kMinRecordHeader)
        return kErrBadRecordHeader;
    if (_length - p < attribCount)
        return kErrTruncated;
    record._version = LittleEndian::Read16(h + 0x08);
    uint32_t threads = LittleEndian::Read32(h + 0x0A);
    record._fileSystem = LittleEndian::Read16(h + 0x0E);
    record._fileType = LittleEndian::Read32(h + 0x16);
    record._extraType = LittleEndian::Read32(h + 0x1A);
    record._storageType = LittleEndian::Read16(h + 0x1E);
    unsigned oldNameLength = LittleEndian::Read16(h + attribCount - 2);

    uint64_t threadStart = p + attribCount + oldNameLength;
    uint64_t headerEnd = threadStart + uint64_t(threads) * kThreadHeaderSize;
    if (headerEnd > _length)
        return kErrTruncated;
    if (Crc16::Update(0, h + 6, static_cast<size_t>(headerEnd - p - 6)) !=
        LittleEndian::Read16(h + 4))
        return kErrBadRecordHeaderCRC;
    record._filename.assign(reinterpret_cast<const char*>(h + attribCount), oldNameLength);

    uint64_t data = headerEnd;
    bool haveFilenameThread = false;
    record._threads.reserve(threads);
    for (uint32_t i = 0; i < threads; ++i) {
        const uint8_t* th = _data + threadStart + uint64_t(i) * kThreadHeaderSize;
        Thread t;
        t.threadClass = LittleEndian::Read16(th + 0);
        t.format = LittleEndian::Read16(th + 2);
        t.kind = LittleEndian::Read16(th + 4);
        t.crc = LittleEndian::Read16(th + 6);
        t.threadEOF = LittleEndian::Read32(th + 8);
        t.compressedEOF = LittleEndian::Read32(th + 12);
        t.offset = data;
        if (t.compressedEOF > _length - data)
            return kErrTruncated;
        data += t.compressedEOF;
        if (t.id() == kThreadIDFilename && !haveFilenameThread) {
            // The thread may be larger than the name, leaving room for a rename.
            uint32_t n = t.threadEOF < t.compressedEOF ? t.threadEOF : t.compressedEOF;
            record._filename.assign(reinterpret_cast<const char*>(_data + t.offset), n);
            haveFilenameThread = true;
        }
        record._threads.push_back(t);
    }
    for (Thread& t : record._threads)
        t.index = _nextThreadIndex++;
    next = data;
    return kErrNone;
}

Error Archive::extractThread(uint32_t threadIndex, Sink& sink) {
    const Record* record = nullptr;
    const Thread* thread = nullptr;
    for (const auto& r : _records)
        if ((thread = r->threadWithIndex(threadIndex)) != nullptr) {
            record = r.get();
            break;
        }
    if (!thread)
        return kErrThreadNotFound;
    uint64_t size = record->uncompressedSize(*thread);
    // Refused before anything is written, so memory sized for the claim is never overrun.
    if (size > sink.capacity())
        return kErrSizeMismatch;
    ThreadWriter out(sink, size);
    const uint8_t* in = _data + thread->offset;
    size_t length = thread->compressedEOF;
    Error e = kErrNone;
    switch (thread->format) {
    case kFormatUncompressed:
        e = length < size ? kErrSizeMismatch : out.write(in, static_cast<size_t>(size));
        break;
    case kFormatSqueeze:
        e = SqueezeExpander::Expand(in, length, out);
        break;
    case kFormatLZW1:
        e = LZWExpander::Expand(in, length, 1, out);
        break;
    case kFormatLZW2:
        e = LZWExpander::Expand(in, length, 2, out);
        break;
    case kFormatLZC12:
        e = LZCExpander::Expand(in, length, 12, out);
        break;
    case kFormatLZC16:
        e = LZCExpander::Expand(in, length, 16, out);
        break;
    case kFormatDeflate:
        e = DeflateExpander::Expand(in, length, out);
        break;
    case kFormatBZip2:
        e = BZip2Expander::Expand(in, length, out);
        break;
    default:
        e = kErrUnsupportedFormat;
        break;
    }
    if (!e)
        e = out.flush();
    if (e)
        return e;
    if (!out.full())
        return kErrSizeMismatch;
    // Version 2 records check the stored bytes, version 3 the expanded ones. Versions 0 and 1
    // carry no thread CRC at all: their data is held only to the exact size the record gives
    // (and, for LZW/1 and squeeze, to the check the compressed stream carries itself).
    if (thread->threadClass == kClassData) {
        if (record->version() >= 3 && out.crc() != thread->crc)
            return kErrBadThreadCRC;
        if (record->version() == 2 && Crc16::Update(0xFFFF, in, length) != thread->crc)
            return kErrBadThreadCRC;
    }
    return sink.flush();
}

} // namespace NuFX
