/*
 * Makes gzip data in memory with a single zlib deflate call; the string version does the work and
 * the vector version converts to and from it.
 */
#include "support/Compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace testsupport {

std::string gzipOf(const std::string& data, int level, const std::string& storedName) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    if (deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        ADD_FAILURE() << "zlib refused to start a gzip stream at level " << level;
        return std::string();
    }
    std::string name = storedName; // zlib wants a writable, NUL-terminated name
    gz_header header{};
    if (!name.empty()) {
        // The header keeps this pointer, so the name has to live until deflate has run.
        header.name = reinterpret_cast<Bytef*>(name.data());
        deflateSetHeader(&z, &header);
    }
    std::string out(deflateBound(&z, data.size()) + 64 + name.size(), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    // Checked after deflateEnd, so a failed stream gives its memory back too.
    if (status != Z_STREAM_END) {
        ADD_FAILURE() << "zlib did not finish the gzip stream (status " << status << ")";
        return std::string();
    }
    return out;
}

std::vector<uint8_t> gzipOf(const std::vector<uint8_t>& data, int level,
                            const std::string& storedName) {
    const std::string out = gzipOf(std::string(data.begin(), data.end()), level, storedName);
    return std::vector<uint8_t>(out.begin(), out.end());
}

} // namespace testsupport
