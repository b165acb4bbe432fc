/*
 * Takes the bytes of one thread through write(), counts them against the expected size on arrival,
 * and either gathers them in a 256 KiB buffer or hands them straight to the sink. The CRC is
 * updated only as bytes leave for the sink, so while some are held it lags behind written().
 */
#include "NuFX/ThreadWriter.h"

#include "NuFX/Crc16.h"
#include "NuFX/Sink.h"

#include <cstring>
#include <new>

namespace NuFX {

namespace {
constexpr size_t kBufferSize = 256 * 1024;
}

// A failed allocation leaves the buffer null instead of throwing, and write() then goes straight
// through.
ThreadWriter::ThreadWriter(Sink& sink, uint64_t expected)
    : _sink(sink), _expected(expected), _written(0), _crc(0xFFFF),
      _buffer(sink.wantsLargeWrites() ? new (std::nothrow) uint8_t[kBufferSize] : nullptr),
      _used(0) {}

ThreadWriter::~ThreadWriter() = default;

Error ThreadWriter::write(const void* data, size_t length) {
    // Refused whole, before a byte is taken or counted.
    if (length > remaining())
        return kErrSizeMismatch;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        if (!_buffer) {
            // Memory, or a stream without a buffer: straight through.
            _crc = Crc16::Update(_crc, p, length);
            if (Error e = _sink.write(p, length))
                return e;
            _written += length;
            return kErrNone;
        }
        // With 262,000 bytes held, a write of 1,000 copies 144, flushes the full 262,144, and
        // holds the other 856.
        size_t part = length < kBufferSize - _used ? length : kBufferSize - _used;
        std::memcpy(_buffer.get() + _used, p, part);
        _used += part;
        _written += part;
        p += part;
        length -= part;
        if (_used == kBufferSize)
            if (Error e = flush())
                return e;
    }
    return kErrNone;
}

Error ThreadWriter::flush() {
    if (_used == 0)
        return kErrNone;
    _crc = Crc16::Update(_crc, _buffer.get(), _used);
    size_t n = _used;
    // Emptied before the sink is called, so a failed write is neither sent nor added to the CRC
    // again by a later flush.
    _used = 0;
    return _sink.write(_buffer.get(), n);
}

} // namespace NuFX
