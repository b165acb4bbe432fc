#ifndef PELLIX_NUFX_BZIP2EXPANDER_H
#define PELLIX_NUFX_BZIP2EXPANDER_H

#include "NuFX/Error.h"

#include <cstddef>
#include <cstdint>

namespace NuFX {

class ThreadWriter;

// A bzip2 stream expanded by libbz2, whose block CRCs check the data.
class BZip2Expander {
public:
    static Error Expand(const uint8_t* data, size_t length, ThreadWriter& out);
};

} // namespace NuFX

#endif
