#ifndef PELLIX_NUFX_THREADWRITER_H
#define PELLIX_NUFX_THREADWRITER_H

#include "NuFX/Error.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace NuFX {

class Sink;

// Receives the expanded bytes of one thread: refuses anything past the size the record
// gives, keeps the running thread CRC, and passes the bytes on to the sink (gathered into
// large writes for a stream).
class ThreadWriter {
public:
    ThreadWriter(Sink& sink, uint64_t expected);
    ~ThreadWriter();
    ThreadWriter(const ThreadWriter&) = delete;
    ThreadWriter& operator=(const ThreadWriter&) = delete;

    Error write(const void* data, size_t length);
    // Hands on what is still held; the CRC and the sink are complete only after it.
    Error flush();

    uint64_t expected() const { return _expected; }
    uint64_t written() const { return _written; }
    uint64_t remaining() const { return _expected - _written; }
    bool full() const { return _written == _expected; }
    // CRC of everything flushed, started from 0xFFFF as version 3 thread headers have it.
    uint16_t crc() const { return _crc; }

private:
    Sink& _sink;
    uint64_t _expected;
    uint64_t _written;
    uint16_t _crc;
    std::unique_ptr<uint8_t[]> _buffer;
    size_t _used;
};

} // namespace NuFX

#endif
