/*
 * Delivers extracted bytes either to a stdio stream or to a fixed block of memory, with a non-null
 * _stream selecting the first.
 */
#include "NuFX/Sink.h"

#include <cstring>
#include <new>

namespace NuFX {

Error Sink::CreateForStream(FILE* stream, std::unique_ptr<Sink>& sink) {
    // Cleared first, so a failed call leaves the caller with null and not an earlier sink.
    sink.reset();
    if (!stream)
        return kErrInvalidArgument;
    sink.reset(new (std::nothrow) Sink(stream, nullptr, 0));
    return sink ? kErrNone : kErrOutOfMemory;
}

Error Sink::CreateForBuffer(void* buffer, size_t capacity, std::unique_ptr<Sink>& sink) {
    sink.reset();
    if (!buffer && capacity != 0)
        return kErrInvalidArgument;
    sink.reset(new (std::nothrow) Sink(nullptr, static_cast<uint8_t*>(buffer), capacity));
    return sink ? kErrNone : kErrOutOfMemory;
}

Error Sink::write(const void* data, size_t length) {
    if (_stream)
        return std::fwrite(data, 1, length, _stream) == length ? kErrNone : kErrFileWrite;
    // _written never exceeds _capacity, so the subtraction cannot wrap; a piece that does not fit
    // is refused whole.
    if (length > _capacity - _written)
        return kErrSizeMismatch;
    std::memcpy(_buffer + _written, data, length);
    _written += length;
    return kErrNone;
}

Error Sink::flush() {
    if (_stream && std::fflush(_stream) != 0)
        return kErrFileWrite;
    return kErrNone;
}

} // namespace NuFX
