/*
 * Expands a zlib stream through a 64 KiB stack buffer, passing each inflated piece to the
 * ThreadWriter at once and ignoring input that follows the end mark.
 */
#include "NuFX/DeflateExpander.h"

#include "NuFX/ThreadWriter.h"

#include <climits>
#include <zlib.h>

namespace NuFX {

Error DeflateExpander::Expand(const uint8_t* data, size_t length, ThreadWriter& out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return kErrOutOfMemory;
    unsigned char buffer[65536];
    size_t fed = 0;
    Error result = kErrNone;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (z.avail_in == 0) {
            // avail_in is a uInt, which can be narrower than size_t, so longer input is fed in
            // slices of at most UINT_MAX bytes.
            size_t part = length - fed < UINT_MAX ? length - fed : UINT_MAX;
            if (part == 0) {
                result = kErrBadData; // the stream stops before its end mark
                break;
            }
            z.next_in = const_cast<Bytef*>(data + fed);
            z.avail_in = static_cast<uInt>(part);
            fed += part;
        }
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        // A stream that asks for a preset dictionary (Z_NEED_DICT) ends here too, as bad data.
        if (status != Z_OK && status != Z_STREAM_END) {
            result = status == Z_MEM_ERROR ? kErrOutOfMemory : kErrBadData;
            break;
        }
        if (Error e = out.write(buffer, sizeof buffer - z.avail_out)) {
            result = e;
            break;
        }
    }
    inflateEnd(&z);
    return result;
}

} // namespace NuFX
