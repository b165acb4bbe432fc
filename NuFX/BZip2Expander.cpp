#include "NuFX/BZip2Expander.h"

#include "NuFX/ThreadWriter.h"

#include <bzlib.h>
#include <climits>

namespace NuFX {

Error BZip2Expander::Expand(const uint8_t* data, size_t length, ThreadWriter& out) {
    bz_stream bz{};
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK)
        return kErrOutOfMemory;
    char buffer[65536];
    size_t fed = 0;
    Error result = kErrNone;
    int status = BZ_OK;
    while (status != BZ_STREAM_END) {
        if (bz.avail_in == 0) {
            size_t part = length - fed < UINT_MAX ? length - fed : UINT_MAX;
            if (part == 0) {
                result = kErrBadData; // the stream stops before its end mark
                break;
            }
            bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(data + fed));
            bz.avail_in = static_cast<unsigned>(part);
            fed += part;
        }
        bz.next_out = buffer;
        bz.avail_out = sizeof buffer;
        status = BZ2_bzDecompress(&bz);
        if (status != BZ_OK && status != BZ_STREAM_END) {
            result = status == BZ_MEM_ERROR ? kErrOutOfMemory : kErrBadData;
            break;
        }
        if (Error e = out.write(buffer, sizeof buffer - bz.avail_out)) {
            result = e;
            break;
        }
    }
    BZ2_bzDecompressEnd(&bz);
    return result;
}

} // namespace NuFX
