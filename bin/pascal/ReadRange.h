#ifndef PELLIX_BIN_PASCAL_READRANGE_H
#define PELLIX_BIN_PASCAL_READRANGE_H

#include <cstdint>

// Narrows a read request to the 32-bit offset and size the volume engine takes. False when the
// request starts at 4 GiB or more: no Pascal file reaches that far, so it is past the end, and
// narrowing it would read from the offset modulo 4 GiB instead.
inline bool narrowRead(uint64_t offset, uint64_t size, unsigned* offset32, unsigned* size32) {
    if (offset > UINT32_MAX)
        return false;
    *offset32 = static_cast<unsigned>(offset);
    *size32 = size > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(size);
    return true;
}

#endif
