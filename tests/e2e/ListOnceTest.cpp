// --list opens the image once: what it prints of a decoded disk comes from the disk it opened
// for the partition listing, not from a second opening and decoding of the file.

#include "support/Mount.h"
#include "support/TestData.h"
#include "tools/lib/ProDOSBuilder.h"
#include "tools/lib/WozBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <zlib.h>

using namespace testsupport;

namespace {

std::vector<uint8_t> Gzip(const std::vector<uint8_t>& in) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    std::vector<uint8_t> out(deflateBound(&z, in.size()));
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return status == Z_STREAM_END ? out : std::vector<uint8_t>();
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

// A gzip file says on standard error each time it is expanded: once here, and the damaged
// sector is listed once.
TEST(ListOnce, ADecodedDiskIsListedFromTheOneOpening) {
    Tools::WozBuilder w(Tools::ProDOSBuilder("Listed", 280).build());
    w.badChecksums = {{20, 5}};
    TempDir dir;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"disk.nib.gz", Gzip(w.nib())},
        {"disk.woz.gz", Gzip(w.woz(2))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        writeFile(path, c.bytes.data(), c.bytes.size());
        RunResult r = runProgram("pellix", {"--list", path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Count(r.err, "Expanded gzip image"), 1u) << r.err;
        EXPECT_EQ(Count(r.out, "track 20 sector 5 "), 1u) << r.out;
        EXPECT_EQ(Count(r.out, "bad data checksum"), 1u) << r.out;
    }
}
