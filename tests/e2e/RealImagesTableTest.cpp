// Every real image of the shared test data through `pellix --list` and each daemon, as a new user
// would try them: the daemon of its file system serves it, and every other refuses it before
// anything is mounted with one line that names the program and the image, and the documented
// status (1: not this program's, or not a supported image).

#include "support/Mount.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

using namespace testsupport;

namespace {

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* owner(const std::string& fs) {
    if (fs == "prodos")
        return "pellix";
    if (fs == "pascal")
        return "pellix_pascal";
    if (fs == "dos33")
        return "pellix_dos";
    return nullptr;
}

// One line, naming the program and the image, holding nothing a terminal acts on; the notice of
// an archive or gzip file expanded into memory may come before it.
void expectOneLine(std::string err, const std::string& daemon, const std::string& image) {
    for (const char* notice : {"Extracted disk image (", "Expanded gzip image ("})
        if (err.rfind(notice, 0) == 0)
            err.erase(0, err.find('\n') + 1);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(err.rfind(daemon + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(image), std::string::npos) << err;
    for (unsigned char c : err)
        EXPECT_TRUE(c == '\n' || c >= 0x20) << err;
}

} // namespace

TEST(RealImagesTable, ListedAndServedOrRefusedWithOneLine) {
    PELLIX_REQUIRE_TESTDATA();
    PELLIX_REQUIRE_FUSE();
    for (const Json& entry : manifest().items()) {
        const std::string image = entry["image"].asString();
        const std::string path = testDataPath(image);
        const std::string name = baseName(image);
        const bool opens = entry["expect_open"].asBool();
        SCOPED_TRACE(image);

        const char* own = opens ? owner(entry["fs"].asString()) : nullptr;
        // A volume any daemon serves is listed; a disk of another system may be refused (a
        // 13-sector capture), in one line.
        const RunResult list = runProgram("pellix", {"--list", path});
        if (own || list.status == 0) {
            EXPECT_EQ(list.status, 0) << list.err;
            EXPECT_EQ(list.out.rfind(name + ":", 0), 0u) << list.out;
        } else {
            EXPECT_EQ(list.status, 1) << list.err;
            expectOneLine(list.err, "pellix", name);
        }

        for (const char* daemon : {"pellix", "pellix_pascal", "pellix_dos"}) {
            SCOPED_TRACE(daemon);
            Mount::Options options;
            options.args = {"-f"};
            Mount m(daemon, path, options);
            const bool mine = own && std::string(daemon) == own;
            if (m.mounted()) {
                // A disk may hold a second file system beside its own (DOS volumes inside a
                // ProDOS one): that daemon then serves it too.
                EXPECT_TRUE(opens);
                EXPECT_EQ(m.unmount(), 0) << m.stderrText();
                continue;
            }
            EXPECT_FALSE(mine) << m.stderrText();
            for (int i = 0; i < 1000 && !m.exited(); ++i)
                ::usleep(10000);
            ASSERT_TRUE(m.exited());
            EXPECT_EQ(m.exitStatus(), 1) << m.stderrText();
            expectOneLine(m.stderrText(), daemon, name);
        }
    }
}
