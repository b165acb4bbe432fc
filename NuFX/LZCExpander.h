#ifndef PELLIX_NUFX_LZCEXPANDER_H
#define PELLIX_NUFX_LZCEXPANDER_H

#include "NuFX/Error.h"

#include <cstddef>
#include <cstdint>

namespace NuFX {

class ThreadWriter;

// The LZW of the UNIX compress command (9 up to 12 or 16 bit codes, read in groups of eight).
// The stream carries no end mark, so expansion stops at the size the record gives.
class LZCExpander {
public:
    static Error Expand(const uint8_t* data, size_t length, unsigned maxBits, ThreadWriter& out);
};

} // namespace NuFX

#endif
