// --list opens the image once: what it prints of a decoded disk comes from the disk it opened
// for the partition listing, not from a second opening and decoding of the file.

#include "support/Compression.h"
#include "support/Mount.h"
#include "support/TestData.h"
#include "tools/lib/ProDOSBuilder.h"
#include "tools/lib/WozBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testsupport;

namespace {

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
        {"disk.nib.gz", gzipOf(w.nib())},
        {"disk.woz.gz", gzipOf(w.woz(2))},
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
