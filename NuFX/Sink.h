#ifndef PELLIX_NUFX_SINK_H
#define PELLIX_NUFX_SINK_H

#include "NuFX/Error.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace NuFX {

// Where an extracted thread goes: a stdio stream the caller opened and will close, or memory
// the caller owns. Data arrive expanded and unconverted, byte for byte as they were archived.
class Sink {
public:
    static Error CreateForStream(FILE* stream, std::unique_ptr<Sink>& sink);
    // Exactly capacity bytes at buffer; a thread that would not fit is refused before any of
    // it is written.
    static Error CreateForBuffer(void* buffer, size_t capacity, std::unique_ptr<Sink>& sink);

    FILE* stream() const { return _stream; }
    // A stream is written best in large pieces; memory takes any piece as it comes.
    bool wantsLargeWrites() const { return _stream != nullptr; }
    // The size a thread may have at most: unlimited for a stream.
    uint64_t capacity() const { return _stream ? UINT64_MAX : _capacity; }

    Error write(const void* data, size_t length);
    Error flush();

private:
    Sink(FILE* stream, uint8_t* buffer, size_t capacity)
        : _stream(stream), _buffer(buffer), _capacity(capacity) {}

    FILE* _stream;
    uint8_t* _buffer;
    size_t _capacity;
    size_t _written = 0;
};

} // namespace NuFX

#endif
