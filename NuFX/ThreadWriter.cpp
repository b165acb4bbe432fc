#include "NuFX/ThreadWriter.h"

#include "NuFX/Crc16.h"

#include <cstring>
#include <new>

namespace NuFX {

namespace {
constexpr size_t kBufferSize = 256 * 1024;
}

ThreadWriter::ThreadWriter(FILE* stream, uint64_t expected)
    : _stream(stream), _expected(expected), _written(0), _crc(0xFFFF),
      _buffer(new (std::nothrow) uint8_t[kBufferSize]), _used(0) {}

ThreadWriter::~ThreadWriter() = default;

Error ThreadWriter::write(const void* data, size_t length) {
    if (length > remaining())
        return kErrSizeMismatch;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        if (!_buffer) {
            // Without a buffer, write straight through.
            _crc = Crc16::Update(_crc, p, length);
            if (std::fwrite(p, 1, length, _stream) != length)
                return kErrFileWrite;
            _written += length;
            return kErrNone;
        }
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
    _used = 0;
    if (std::fwrite(_buffer.get(), 1, n, _stream) != n)
        return kErrFileWrite;
    return kErrNone;
}

} // namespace NuFX
