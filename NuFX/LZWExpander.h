#ifndef PELLIX_NUFX_LZWEXPANDER_H
#define PELLIX_NUFX_LZWEXPANDER_H

#include "NuFX/Error.h"

#include <cstddef>
#include <cstdint>

namespace NuFX {

class ThreadWriter;

// ShrinkIt's compression: 4 KiB chunks, each run-length encoded, then LZW coded with 9 to 12
// bit codes. Version 1 restarts the code table in every chunk and carries a CRC of the padded
// data up front; version 2 keeps the table until a clear code or a chunk stored without LZW.
class LZWExpander {
public:
    static Error Expand(const uint8_t* data, size_t length, int version, ThreadWriter& out);
};

} // namespace NuFX

#endif
