// The build in examples/ run as a user runs it, from the directory the disk goes to, with the
// commands on PATH; the disk it leaves is checked with the independent reader: the program and
// its data with their types, and, when made bootable, the system disk's files.

#include "support/Checkers.h"
#include "support/Mount.h"
#include "support/Sha256.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

const Json* fileNamed(const Json& listing, const std::string& path) {
    for (const Json& f : listing["files"].items())
        if (f["path"].asString() == path)
            return &f;
    return nullptr;
}

void runExample(const std::string& systemDisk) {
    TempDir dir;
    const std::string makefile = std::string(PELLIX_SOURCE_DIR) + "/examples/Makefile";
    const std::string command = "cd " + quoted(dir.path()) + " && PATH=" + quoted(binaryDir()) +
                                ":$PATH make -f " + quoted(makefile) +
                                (systemDisk.empty() ? "" : " SYSTEM_DISK=" + quoted(systemDisk)) +
                                " >make.log 2>&1";
    ASSERT_EQ(shell(command), 0) << readFile(dir.file("make.log"));
    const std::string log = readFile(dir.file("make.log"));
    EXPECT_NE(log.find("hello.po.new: sound: 0 problems, 0 warnings"), std::string::npos) << log;

    const Json listing = oracleListing(dir.file("hello.po"), "po");
    const Json* hello = fileNamed(listing, "HELLO");
    ASSERT_NE(hello, nullptr) << log;
    EXPECT_EQ((*hello)["type"].asString(), "0x06");
    EXPECT_EQ((*hello)["aux"].asString(), "0x2000");
    EXPECT_EQ((*hello)["sha256"].asString(), sha256Hex(readFile(dir.file("hello.bin"))));
    EXPECT_EQ((*hello)["size"].asInt(), 21);
    const Json* readme = fileNamed(listing, "README");
    ASSERT_NE(readme, nullptr);
    EXPECT_EQ((*readme)["type"].asString(), "0x04");
    std::string text = readFile(std::string(PELLIX_SOURCE_DIR) + "/examples/readme.txt");
    std::replace(text.begin(), text.end(), '\n', '\r');
    EXPECT_EQ((*readme)["sha256"].asString(), sha256Hex(text));
    EXPECT_EQ(fileNamed(listing, "PRODOS") != nullptr, !systemDisk.empty());
    EXPECT_TRUE(prodosCheck(dir.file("hello.po"), "po")["consistent"].asBool());
    // Nothing is left behind: no mount directory, no half-made disk.
    EXPECT_EQ(shell("test $(ls -A " + quoted(dir.path()) + " | wc -l) -eq 3"), 0);
}

TEST(ExampleBuild, BlankAndBootableDisksFromMake) {
    PELLIX_REQUIRE_FUSE();
    PELLIX_REQUIRE_CHECKERS();
    if (shell("command -v make && command -v xxd && command -v flock") != 0)
        GTEST_SKIP() << "make, xxd or flock is not installed";
    runExample("");
    runExample(testDataPath("prodos/dm-140x1.po"));
}

} // namespace
