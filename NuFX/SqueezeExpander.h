#ifndef PELLIX_NUFX_SQUEEZEEXPANDER_H
#define PELLIX_NUFX_SQUEEZEEXPANDER_H

#include "NuFX/Error.h"

#include <cstddef>
#include <cstdint>

namespace NuFX {

class ThreadWriter;

// Huffman "squeeze" with its run-length pass (0x90 delimiter). Inside an archive the
// stand-alone header is normally left out; when it is there its checksum is verified.
class SqueezeExpander {
public:
    static Error Expand(const uint8_t* data, size_t length, ThreadWriter& out);
};

} // namespace NuFX

#endif
