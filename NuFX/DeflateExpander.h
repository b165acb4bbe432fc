#ifndef PELLIX_NUFX_DEFLATEEXPANDER_H
#define PELLIX_NUFX_DEFLATEEXPANDER_H

#include "NuFX/Error.h"

#include <cstddef>
#include <cstdint>

namespace NuFX {

class ThreadWriter;

// A zlib stream (deflate with its header and Adler-32) expanded by zlib.
class DeflateExpander {
public:
    static Error Expand(const uint8_t* data, size_t length, ThreadWriter& out);
};

} // namespace NuFX

#endif
