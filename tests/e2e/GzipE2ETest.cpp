// gzip copies of the shared images, mounted by both daemons: what they serve is what the
// uncompressed image holds, and the daemon says the image went into memory.

#include "support/Compression.h"
#include "support/Mount.h"
#include "support/Sha256.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <unistd.h>

using namespace testsupport;

namespace {

// Compresses the ProDOS and Pascal images that the manifest expects to open, mounts each copy with
// the daemon for its file system, and compares the SHA-256 of every listed file, read through the
// mount, with the manifest's. Each copy is written twice in turn, and one is unmounted and deleted
// before the next is made. A count of completed mounts keeps the test from passing when the
// filters let almost nothing through.
std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

TEST(GzipMount, BothDaemonsServeGzipCopiesOfTheSharedImages) {
    PELLIX_REQUIRE_FUSE();
    PELLIX_REQUIRE_TESTDATA();
    TempDir dir;
    int mounted = 0;
    for (const char* container : {"po", "do", "2mg", "dc42", "davex", "sdk"}) {
        for (const Json* entry : manifestEntries("container", container)) {
            const std::string fs = (*entry)["fs"].asString();
            if ((fs != "prodos" && fs != "pascal") || !(*entry)["expect_open"].asBool())
                continue;
            const std::string daemon = fs == "pascal" ? "pellix_pascal" : "pellix";
            // A daemon that is absent or not executable passes over its images instead of failing;
            // the count at the end still asks for enough mounts from the rest.
            if (::access((binaryDir() + "/" + daemon).c_str(), X_OK) != 0)
                continue;
            const std::string image = (*entry)["image"].asString();
            const std::string bytes = gzipOf(readFile(testDataPath(image)));
            // By the name with .gz added, and by the magic under the image's own name.
            const std::vector<std::string> names = {baseName(image) + ".gz", baseName(image)};
            for (const std::string& name : names) {
                SCOPED_TRACE(image + " as " + name);
                const std::string path = dir.file(name);
                writeFile(path, bytes);
                Mount m(daemon, path);
                ASSERT_TRUE(m.mounted()) << m.stderrText();
                EXPECT_TRUE(std::regex_search(
                    m.stderrText(), std::regex("Expanded gzip image \\([0-9]+ bytes\\) into "
                                               "memory\n")))
                    << m.stderrText();
                // Directories have no bytes to hash, so only the other kinds are read.
                for (const Json& f : (*entry)["files"].items()) {
                    if (f["kind"].asString() == "dir")
                        continue;
                    const std::string file = f["path"].asString();
                    EXPECT_EQ(sha256Hex(readFile(m.file(file))), f["sha256"].asString()) << file;
                }
                EXPECT_EQ(m.unmount(), 0) << m.stderrText();
                ::unlink(path.c_str());
                ++mounted;
            }
        }
    }
    // Each image counts twice, once per name, so twelve mounts need at least six images past the
    // filters.
    EXPECT_GE(mounted, 12);
}

// A gzip file that would expand past the bound is refused at once, in one line naming the bound;
// a limit, not damage.
TEST(GzipMount, ABombIsRefusedNamingTheLimit) {
    TempDir dir;
    std::string bomb = gzipOf(std::string(512, 'b'));
    // The length field claims 2 GiB.
    bomb[bomb.size() - 4] = bomb[bomb.size() - 3] = bomb[bomb.size() - 2] = 0;
    bomb[bomb.size() - 1] = static_cast<char>(0x80);
    writeFile(dir.file("bomb.po.gz"), bomb);
    const RunResult r = runProgram("pellix", {dir.file("bomb.po.gz"), dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pellix: bomb.po.gz: the gzip file claims 2147483648 bytes (4194304 blocks), "
                     "more than the limit of 1073741824 bytes (2097152 blocks) (File too large)\n");
}
