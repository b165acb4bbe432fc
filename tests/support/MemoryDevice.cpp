/*
 * Copies whole 512-byte blocks between the caller's buffer and the byte vector, refusing blocks
 * past the end. Bytes after the last whole block can't be reached.
 */
#include "support/MemoryDevice.h"

#include "Pellix/Exception.h"

#include <cstring>

namespace testsupport {

MemoryDevice::MemoryDevice(std::vector<uint8_t> bytes, bool readOnly)
    : _bytes(std::move(bytes)), _readOnly(readOnly) {}

void MemoryDevice::read(unsigned block, void* buffer) {
    if (block >= blocks())
        throw Pellix::Exception("MemoryDevice::read: Invalid block.");
    ++_reads;
    // Widened before multiplying: block 8388608 starts at byte 4294967296, which a 32-bit product
    // would wrap to 0.
    std::memcpy(buffer, &_bytes[size_t(block) * 512], 512);
}

void MemoryDevice::write(unsigned block, const void* buffer) {
    if (block >= blocks())
        throw Pellix::Exception("MemoryDevice::write: Invalid block.");
    if (_readOnly)
        throw Pellix::Exception("MemoryDevice::write: Read-only device.");
    std::memcpy(&_bytes[size_t(block) * 512], buffer, 512);
}

} // namespace testsupport
