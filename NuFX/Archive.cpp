#include "NuFX/Archive.h"

#include "Endian/Endian.h"
#include "File/File.h"
#include "File/MappedFile.h"
#include "File/MappedMemory.h"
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
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>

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
// Data stored as they are are copied out of the mapping this much at a time.
constexpr size_t kStoredPiece = 64 * 1024;

unsigned long long ULL(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

std::string FormatName(uint16_t format) {
    static const char* const kNames[] = {"stored as is", "squeezed", "LZW/1",   "LZW/2",
                                         "LZC/12",       "LZC/16",   "deflate", "bzip2"};
    if (format < sizeof kNames / sizeof kNames[0])
        return kNames[format];
    return "format " + std::to_string(format);
}

// A thread's place in its record, from 1, for the messages: a record's threads are numbered
// one after the other.
unsigned Nth(const Record& record, const Thread& thread) {
    return thread.index - record.threadAt(0)->index + 1;
}

} // namespace

Archive::Archive() = default;

Archive::~Archive() = default;

uint64_t Archive::StoredLimit(uint64_t expanded) {
    // A size has 48 bits at most (a 16-bit block size times a 32-bit count): no wrap.
    return 2 * expanded + 64 * 1024;
}

Error Archive::OpenReadOnly(const char* path, std::unique_ptr<Archive>& archive,
                            std::string* detail) {
    archive.reset();
    if (detail)
        detail->clear();
    if (!path)
        return kErrInvalidArgument;
    auto refuse = [detail](Error e, const std::string& why) {
        if (detail)
            *detail = why;
        return e;
    };
    // Never block on a FIFO or a device: only a regular file is an archive.
    File file(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, std::nothrow);
    if (!file.isValid())
        return refuse(kErrFileOpen, std::strerror(errno));
    struct stat st;
    if (::fstat(file.fd(), &st) < 0)
        return refuse(kErrFileRead, std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return refuse(kErrFileOpen, "not a regular file");
    if (static_cast<uint64_t>(st.st_size) < kMasterHeaderSize)
        return kErrNotNuFX;
    std::unique_ptr<Archive> a(new (std::nothrow) Archive);
    if (!a)
        return kErrOutOfMemory;
    try {
        a->_mapping = std::make_unique<MappedFile>();
        a->_mapping->init(file, true, static_cast<size_t>(st.st_size));
    } catch (const Pellix::Exception& e) {
        return refuse(kErrFileOpen, e.what());
    } catch (const std::bad_alloc&) {
        return kErrOutOfMemory;
    }
    a->_data = static_cast<const uint8_t*>(a->_mapping->address());
    a->_length = a->_mapping->length();
    return Start(std::move(a), archive, detail);
}

Error Archive::Open(const MappedFile& file, std::unique_ptr<Archive>& archive,
                    std::string* detail) {
    archive.reset();
    if (detail)
        detail->clear();
    if (!file.isValid())
        return kErrInvalidArgument;
    if (file.length() < kMasterHeaderSize)
        return kErrNotNuFX;
    std::unique_ptr<Archive> a(new (std::nothrow) Archive);
    if (!a)
        return kErrOutOfMemory;
    a->_data = static_cast<const uint8_t*>(file.address());
    a->_length = file.length();
    return Start(std::move(a), archive, detail);
}

Error Archive::Start(std::unique_ptr<Archive> a, std::unique_ptr<Archive>& archive,
                     std::string* detail) {
    if (Error e = a->readMasterHeader()) {
        if (detail)
            *detail = a->_detail;
        return e;
    }
    archive = std::move(a);
    return kErrNone;
}

Error Archive::fail(Error error, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    _detail = text;
    return error;
}

Error Archive::readData(uint64_t offset, void* buffer, size_t length) {
    if (offset > _length || length > _length - offset)
        return fail(kErrTruncated, "%zu bytes at offset %llu, past the end of the %zu-byte file",
                    length, ULL(offset), _length);
    try {
        MappedMemory::Copy(buffer, _data + offset, length, "NuFX::Archive");
    } catch (const Pellix::Exception&) {
        return fail(kErrFileRead,
                    "the file no longer holds the %zu bytes at offset %llu: it shrank, or its "
                    "disk failed, while it was read",
                    length, ULL(offset));
    }
    return kErrNone;
}

Error Archive::readMasterHeader() {
    uint8_t start[kBinaryIIHeaderSize + kMasterHeaderSize];
    const size_t startLength = std::min(_length, sizeof start);
    if (Error e = readData(0, start, startLength))
        return e;
    if (startLength >= kBinaryIIHeaderSize &&
        std::memcmp(start, kBinaryIISignature, sizeof kBinaryIISignature) == 0)
        _base = kBinaryIIHeaderSize;
    if (startLength - _base < kMasterHeaderSize)
        return kErrNotNuFX;
    const uint8_t* master = start + _base;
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
        if (_recordError) {
            _detail = _recordDetail;
            return _recordError;
        }
        std::unique_ptr<Record> r(new (std::nothrow) Record);
        if (!r)
            return kErrOutOfMemory;
        uint64_t next = 0;
        const uint32_t at = static_cast<uint32_t>(_records.size());
        _recordError = readRecord(at, _nextRecord, _nextThreadIndex, *r, next);
        if (_recordError) {
            _recordDetail = _detail;
            continue;
        }
        try {
            _records.push_back(std::move(r));
        } catch (const std::bad_alloc&) {
            return kErrOutOfMemory;
        }
        _nextRecord = next;
        _nextThreadIndex += _records.back()->threadCount();
    }
    return kErrNone;
}

Error Archive::findThread(uint32_t threadID, const Record*& record, const Thread*& thread) {
    record = nullptr;
    thread = nullptr;
    _detail.clear();
    auto holds = [threadID](const Record& r) -> const Thread* {
        for (unsigned i = 0; i < r.threadCount(); ++i)
            if (r.threadAt(i)->id() == threadID)
                return r.threadAt(i);
        return nullptr;
    };
    // A record found before is kept: asked again, it is not read (and kept) a second time.
    for (const auto* list : {&_records, &_found})
        for (const auto& r : *list)
            if (const Thread* t = holds(*r)) {
                record = r.get();
                thread = t;
                return kErrNone;
            }
    // Past the records kept, one at a time, keeping none but the one found.
    uint64_t offset = _nextRecord;
    uint32_t firstThread = _nextThreadIndex;
    for (uint64_t position = _records.size(); position < _recordCount; ++position) {
        std::unique_ptr<Record> r(new (std::nothrow) Record);
        if (!r)
            return kErrOutOfMemory;
        uint64_t next = 0;
        if (Error e = readRecord(static_cast<uint32_t>(position), offset, firstThread, *r, next))
            return e;
        if (const Thread* t = holds(*r)) {
            try {
                _found.push_back(std::move(r));
            } catch (const std::bad_alloc&) {
                return kErrOutOfMemory;
            }
            record = _found.back().get();
            thread = t;
            return kErrNone;
        }
        offset = next;
        firstThread += r->threadCount();
    }
    return kErrThreadNotFound;
}

Error Archive::readRecord(uint32_t position, uint64_t offset, uint32_t firstThread, Record& record,
                          uint64_t& next) {
    const uint64_t p = offset;
    const unsigned number = position + 1;
    if (p > _length || _length - p < 8)
        return fail(kErrTruncated,
                    "record %u would start at offset %llu, but the %zu-byte file ends first",
                    number, ULL(p), _length);
    uint8_t fixed[8];
    if (Error e = readData(p, fixed, sizeof fixed))
        return e;
    if (std::memcmp(fixed, kRecordSignature, sizeof kRecordSignature) != 0)
        return fail(kErrBadRecordHeader, "record %u, at offset %llu, has no record signature",
                    number, ULL(p));
    const unsigned attribCount = LittleEndian::Read16(fixed + 6);
    if (attribCount < kMinRecordHeader)
        return fail(kErrBadRecordHeader,
                    "record %u, at offset %llu, gives a header of %u bytes, fewer than the %u "
                    "of its fixed fields",
                    number, ULL(p), attribCount, kMinRecordHeader);
    if (_length - p < attribCount)
        return fail(kErrTruncated,
                    "record %u's header of %u bytes, at offset %llu, runs past the end of the "
                    "%zu-byte file",
                    number, attribCount, ULL(p), _length);
    std::vector<uint8_t> header;
    try {
        header.resize(attribCount);
    } catch (const std::bad_alloc&) {
        return kErrOutOfMemory;
    }
    if (Error e = readData(p, header.data(), attribCount))
        return e;
    const uint8_t* h = header.data();
    const uint32_t threads = LittleEndian::Read32(h + 0x0A);
    const unsigned oldNameLength = LittleEndian::Read16(h + attribCount - 2);

    // At most 2^16 + 2^16 + 2^36 past p: no sum here wraps.
    const uint64_t threadStart = p + attribCount + oldNameLength;
    const uint64_t headerEnd = threadStart + uint64_t(threads) * kThreadHeaderSize;
    if (headerEnd > _length)
        return fail(kErrTruncated,
                    "record %u, at offset %llu, has a header of %llu bytes (%u threads), past "
                    "the end of the %zu-byte file",
                    number, ULL(p), ULL(headerEnd - p), threads, _length);
    if (threads > kMaxThreads)
        return fail(kErrTooLarge,
                    "record %u, at offset %llu, claims %u threads, more than the %u read", number,
                    ULL(p), threads, kMaxThreads);
    try {
        header.resize(static_cast<size_t>(headerEnd - p));
    } catch (const std::bad_alloc&) {
        return kErrOutOfMemory;
    }
    if (Error e =
            readData(p + attribCount, header.data() + attribCount, header.size() - attribCount))
        return e;
    h = header.data();
    if (Crc16::Update(0, h + 6, header.size() - 6) != LittleEndian::Read16(h + 4))
        return fail(kErrBadRecordHeaderCRC, "record %u, at offset %llu", number, ULL(p));

    record._version = LittleEndian::Read16(h + 0x08);
    record._fileSystem = LittleEndian::Read16(h + 0x0E);
    record._fileType = LittleEndian::Read32(h + 0x16);
    record._extraType = LittleEndian::Read32(h + 0x1A);
    record._storageType = LittleEndian::Read16(h + 0x1E);
    try {
        record._filename.assign(reinterpret_cast<const char*>(h + attribCount), oldNameLength);
        record._threads.reserve(threads);
    } catch (const std::bad_alloc&) {
        return kErrOutOfMemory;
    }

    uint64_t data = headerEnd;
    bool haveFilenameThread = false;
    for (uint32_t i = 0; i < threads; ++i) {
        const uint8_t* th = h + (threadStart - p) + uint64_t(i) * kThreadHeaderSize;
        Thread t;
        t.index = firstThread + i;
        t.threadClass = LittleEndian::Read16(th + 0);
        t.format = LittleEndian::Read16(th + 2);
        t.kind = LittleEndian::Read16(th + 4);
        t.crc = LittleEndian::Read16(th + 6);
        t.threadEOF = LittleEndian::Read32(th + 8);
        t.compressedEOF = LittleEndian::Read32(th + 12);
        t.offset = data;
        if (t.compressedEOF > _length - data)
            return fail(kErrTruncated,
                        "record %u, thread %u stores %u bytes at offset %llu, past the end of "
                        "the %zu-byte file",
                        number, i + 1, t.compressedEOF, ULL(data), _length);
        data += t.compressedEOF;
        if (t.id() == kThreadIDFilename && !haveFilenameThread) {
            // The thread may be larger than the name, leaving room for a rename.
            uint32_t n = std::min(t.threadEOF, t.compressedEOF);
            if (n > kMaxFilename)
                return fail(kErrTooLarge,
                            "record %u's filename thread claims a name of %u bytes, more than "
                            "the %u read",
                            number, n, kMaxFilename);
            std::string name(n, '\0');
            if (Error e = readData(t.offset, name.data(), n))
                return e;
            record._filename = std::move(name);
            haveFilenameThread = true;
        }
        record._threads.push_back(t);
    }
    record._index = number;
    next = data;
    return kErrNone;
}

Error Archive::extractThread(uint32_t threadIndex, Sink& sink) {
    _detail.clear();
    for (const auto* list : {&_records, &_found})
        for (const auto& r : *list)
            if (const Thread* thread = r->threadWithIndex(threadIndex))
                return extractThread(*r, *thread, sink);
    return kErrThreadNotFound;
}

Error Archive::extractStored(const Record& record, const Thread& thread, uint64_t size,
                             ThreadWriter& out) {
    const uint64_t length = thread.compressedEOF;
    if (length < size)
        return fail(kErrSizeMismatch,
                    "record %u, thread %u stores %llu bytes as they are, for %llu expanded",
                    record.index(), Nth(record, thread), ULL(length), ULL(size));
    // Only version 2 checks the stored bytes past the size the record gives.
    const bool storedCRC = thread.threadClass == kClassData && record.version() == 2;
    const uint64_t read = storedCRC ? length : size;
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[kStoredPiece]);
    if (!piece)
        return kErrOutOfMemory;
    uint16_t crc = 0xFFFF;
    for (uint64_t done = 0; done < read;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kStoredPiece, read - done));
        if (Error e = readData(thread.offset + done, piece.get(), n))
            return e;
        if (storedCRC)
            crc = Crc16::Update(crc, piece.get(), n);
        if (done < size) {
            const size_t used = static_cast<size_t>(std::min<uint64_t>(n, size - done));
            if (Error e = out.write(piece.get(), used))
                return e;
        }
        done += n;
    }
    return storedCRC && crc != thread.crc ? kErrBadThreadCRC : kErrNone;
}

Error Archive::checkThread(const Record& record, const Thread& thread) {
    if (thread.format > kFormatBZip2)
        return fail(kErrUnsupportedFormat, "record %u, thread %u, format %u", record.index(),
                    Nth(record, thread), thread.format);
    const uint64_t size = record.uncompressedSize(thread);
    if (thread.format != kFormatUncompressed && thread.compressedEOF > StoredLimit(size))
        return fail(kErrTooLarge,
                    "record %u, thread %u stores %llu compressed bytes for %llu expanded, more "
                    "than the %llu read for that",
                    record.index(), Nth(record, thread), ULL(thread.compressedEOF), ULL(size),
                    ULL(StoredLimit(size)));
    return kErrNone;
}

Error Archive::extractThread(const Record& record, const Thread& thread, Sink& sink) {
    _detail.clear();
    Error e = expand(record, thread, sink);
    // Whatever the expanders found, the message says where.
    if (e && _detail.empty())
        fail(e, "record %u, thread %u, %s", record.index(), Nth(record, thread),
             FormatName(thread.format).c_str());
    return e;
}

Error Archive::expand(const Record& record, const Thread& thread, Sink& sink) {
    const uint64_t size = record.uncompressedSize(thread);
    // Refused before anything is written, so memory sized for the claim is never overrun.
    if (size > sink.capacity())
        return fail(kErrSizeMismatch,
                    "record %u, thread %u expands to %llu bytes, where %llu were made ready",
                    record.index(), Nth(record, thread), ULL(size), ULL(sink.capacity()));
    if (Error e = checkThread(record, thread))
        return e;
    ThreadWriter out(sink, size);
    const uint64_t length = thread.compressedEOF;
    // Compressed data are read whole, and kept for the version 2 CRC.
    std::unique_ptr<uint8_t[]> stored;
    Error e = kErrNone;
    if (thread.format == kFormatUncompressed) {
        e = extractStored(record, thread, size, out);
    } else {
        stored.reset(new (std::nothrow) uint8_t[static_cast<size_t>(length) + 1]);
        if (!stored)
            return kErrOutOfMemory;
        const uint8_t* in = stored.get();
        const size_t n = static_cast<size_t>(length);
        if (Error r = readData(thread.offset, stored.get(), n))
            return r;
        switch (thread.format) {
        case kFormatSqueeze:
            e = SqueezeExpander::Expand(in, n, out);
            break;
        case kFormatLZW1:
            e = LZWExpander::Expand(in, n, 1, out);
            break;
        case kFormatLZW2:
            e = LZWExpander::Expand(in, n, 2, out);
            break;
        case kFormatLZC12:
            e = LZCExpander::Expand(in, n, 12, out);
            break;
        case kFormatLZC16:
            e = LZCExpander::Expand(in, n, 16, out);
            break;
        case kFormatDeflate:
            e = DeflateExpander::Expand(in, n, out);
            break;
        case kFormatBZip2:
            e = BZip2Expander::Expand(in, n, out);
            break;
        }
    }
    if (!e)
        e = out.flush();
    if (e)
        return e;
    if (!out.full())
        return fail(kErrSizeMismatch,
                    "record %u, thread %u expands to %llu bytes, where the record gives %llu",
                    record.index(), Nth(record, thread), ULL(out.written()), ULL(size));
    // Version 2 records check the stored bytes, version 3 the expanded ones. Versions 0 and 1
    // carry no thread CRC at all: their data is held only to the exact size the record gives
    // (and, for LZW/1 and squeeze, to the check the compressed stream carries itself). Data
    // stored as they are had their version 2 CRC checked as they were read.
    if (thread.threadClass == kClassData && record.version() == 2 && stored &&
        Crc16::Update(0xFFFF, stored.get(), static_cast<size_t>(length)) != thread.crc)
        return kErrBadThreadCRC;
    if (thread.threadClass == kClassData && record.version() >= 3 && out.crc() != thread.crc)
        return kErrBadThreadCRC;
    return sink.flush();
}

} // namespace NuFX
