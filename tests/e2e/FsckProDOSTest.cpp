// fsck.prodos as fsck(8) runs it: its statuses, -n changing no byte, a repair leaving a volume
// both checks pass with every file intact, every shared image, and a mounted image never
// changed.

#include "support/Checkers.h"
#include "support/Mount.h"
#include "support/Patterns.h"
#include "support/Sha256.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// Every file of the listing, by path, with its contents' hash and type.
std::map<std::string, std::string> files(const Json& listing) {
    std::map<std::string, std::string> out;
    for (const Json& f : listing["files"].items())
        out[f["path"].asString()] =
            f["sha256"].asString() + " " + f["type"].asString() + " " + f["aux"].asString();
    return out;
}

// A volume made by mkfs.prodos with files written through pellix -w, then given leaked blocks
// and a file count one high, as a killed writer leaves them.
std::string leakyVolume(const TempDir& dir) {
    const std::string image = dir.file("leaky.po");
    EXPECT_EQ(runProgram("mkfs.prodos", {"-s", "800k", image}).status, 0);
    {
        Mount::Options o;
        o.args = {"-d", "-w"};
        Mount m("pellix", image, o);
        EXPECT_TRUE(m.mounted()) << m.stderrText();
        writeFile(m.file("PROGRAM"), patternString(20000, 7));
        writeFile(m.file("DATA"), "some data\r");
        EXPECT_EQ(m.unmount(), 0);
    }
    std::string bytes = readFile(image);
    bytes[6 * 512 + 100] = 0;       // blocks 800-807 marked used
    bytes[2 * 512 + 4 + 0x21] += 1; // file count one high
    writeFile(image, bytes);
    return image;
}

TEST(FsckProDOS, StatusesRepairsAndNoChangeWithN) {
    PELLIX_REQUIRE_FUSE();
    PELLIX_REQUIRE_CHECKERS();
    TempDir dir;
    const std::string image = leakyVolume(dir);
    const std::string before = readFile(image);
    const auto listed = files(oracleListing(image, "po"));
    ASSERT_EQ(listed.size(), 2u);

    const RunResult looked = runProgram("fsck.prodos", {"-n", image});
    EXPECT_EQ(looked.status, 4) << looked.out << looked.err;
    EXPECT_NE(looked.out.find(image + ": warning: blocks 800-807 marked used"), std::string::npos)
        << looked.out;
    EXPECT_NE(looked.out.find(image + ": warning: the volume directory: file count 3"),
              std::string::npos)
        << looked.out;
    EXPECT_EQ(sha256Hex(readFile(image)), sha256Hex(before));
    // The lines are those of pellix --check.
    const RunResult checked = runProgram("pellix", {"--check", image});
    EXPECT_EQ(looked.out, checked.out);

    const RunResult repaired = runProgram("fsck.prodos", {"-y", image});
    EXPECT_EQ(repaired.status, 1) << repaired.out << repaired.err;
    EXPECT_NE(repaired.out.find(image + ": repaired: blocks 800-807"), std::string::npos)
        << repaired.out;
    const Json report = prodosCheck(image, "po");
    EXPECT_TRUE(report["consistent"].asBool());
    EXPECT_EQ(report["warnings"].size(), 0u);
    EXPECT_EQ(report["leaked"].asInt(), 0);
    EXPECT_EQ(files(oracleListing(image, "po")), listed);

    for (const char* option : {"-p", "-a", "-y", "-n", "-f"}) {
        const RunResult again = runProgram("fsck.prodos", {option, image});
        EXPECT_EQ(again.status, 0) << option << ": " << again.out << again.err;
    }
    const RunResult plain = runProgram("fsck.prodos", {image});
    EXPECT_EQ(plain.status, 0) << plain.out;
}

TEST(FsckProDOS, AMountedImageIsCheckedWithoutChanges) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = leakyVolume(dir);
    const std::string before = readFile(image);
    {
        Mount m("pellix", image);
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-y", image}, std::vector<std::string>{image}}) {
            const RunResult r = runProgram("fsck.prodos", args);
            EXPECT_EQ(r.status, 4) << r.out << r.err;
            EXPECT_EQ(readFile(image), before);
        }
        const RunResult r = runProgram("fsck.prodos", {"-y", image});
        EXPECT_NE(r.err.find("the image is mounted; checked without changes"), std::string::npos)
            << r.err;
    }
    // Read-only for this user: checked the same way.
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    if (::geteuid() != 0) {
        EXPECT_EQ(runProgram("fsck.prodos", {"-y", image}).status, 4);
        EXPECT_EQ(readFile(image), before);
    }
}

TEST(FsckProDOS, UsageAndOperationalErrors) {
    TempDir dir;
    writeFile(dir.file("zeros.po"), std::string(280 * 512, '\0'));
    writeFile(dir.file("text.po"), "not a disk");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{}, 16, "usage"},
        {{"-x", dir.file("zeros.po")}, 16, "usage"},
        {{"-n", "-y", dir.file("zeros.po")}, 16, "exclude each other"},
        {{dir.file("zeros.po"), dir.file("zeros.po")}, 16, "usage"},
        {{dir.file("missing.po")}, 8, "missing.po: cannot be opened (No such file or directory)"},
        {{dir.file("zeros.po")}, 8, "not a ProDOS volume"},
        {{dir.file("text.po")}, 8, "not a disk image"},
        {{dir.path()}, 8, "cannot be opened"},
    };
    for (const Case& c : cases) {
        const RunResult r = runProgram("fsck.prodos", c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(runProgram("fsck.prodos", {"--help"}).status, 0);
}

// A repair killed at any moment leaves a volume with no problem, which the next repair ends.
TEST(FsckProDOS, KilledAnywhereLeavesASoundVolume) {
    TempDir dir;
    const std::string image = dir.file("big.po");
    ASSERT_EQ(runProgram("mkfs.prodos", {"-s", "32m", image}).status, 0);
    std::string damaged = readFile(image);
    // Leaks in every block of the bit map, and a file count one high.
    for (unsigned b = 0; b < 16; ++b)
        damaged[(6 + b) * 512 + 300] = 0;
    damaged[2 * 512 + 4 + 0x21] += 1;
    for (const char* delay :
         {"0", "0.001", "0.002", "0.003", "0.005", "0.008", "0.012", "0.02", "0.04", "0.08"}) {
        SCOPED_TRACE(std::string("killed after ") + delay + " s");
        writeFile(image, damaged);
        const int killed = shell("timeout -s KILL " + std::string(delay) + " " +
                                 quoted(binaryDir() + "/fsck.prodos") + " -y " + quoted(image) +
                                 " >/dev/null 2>&1");
        EXPECT_TRUE(killed == 137 || killed == 1) << killed;
        const RunResult left = runProgram("pellix", {"--check", image});
        EXPECT_EQ(left.status, 0) << left.out;
        const RunResult finished = runProgram("fsck.prodos", {"-y", image});
        EXPECT_TRUE(finished.status == 0 || finished.status == 1) << finished.out;
        EXPECT_EQ(runProgram("fsck.prodos", {"-n", image}).status, 0);
    }
}

TEST(FsckProDOS, EverySharedImage) {
    PELLIX_REQUIRE_TESTDATA();
    PELLIX_REQUIRE_CHECKERS();
    TempDir dir;
    for (const Json& entry : manifest().items()) {
        const std::string source = testDataPath(entry["image"].asString());
        SCOPED_TRACE(source);
        const bool prodos = entry["fs"].asString() == "prodos" && entry["expect_open"].asBool();
        const std::string before = readFile(source);
        const RunResult looked = runProgram("fsck.prodos", {"-n", source});
        EXPECT_EQ(readFile(source), before);
        if (!prodos) {
            EXPECT_EQ(looked.status, 8) << looked.out << looked.err;
            continue;
        }
        EXPECT_TRUE(looked.status == 0 || looked.status == 4) << looked.out << looked.err;
        // A copy repaired: what is left is sound to both checks, or left as it was.
        const size_t slash = source.rfind('/');
        const std::string copy = dir.file(source.substr(slash + 1));
        writeFile(copy, before);
        const RunResult repaired = runProgram("fsck.prodos", {"-y", copy});
        const std::string container = entry["container"].asString();
        if (repaired.status == 4) {
            EXPECT_EQ(readFile(copy), before) << repaired.out;
            continue;
        }
        EXPECT_TRUE(repaired.status == 0 || repaired.status == 1) << repaired.out << repaired.err;
        if (container == "sdk")
            continue;
        EXPECT_TRUE(prodosCheck(copy, container)["consistent"].asBool()) << repaired.out;
        EXPECT_EQ(files(oracleListing(copy, container)), files(oracleListing(source, container)));
        // A disk shared with DOS keeps its DOS volumes.
        const RunResult second = runProgram("fsck.prodos", {"-n", copy});
        EXPECT_EQ(second.status, 0) << second.out;
    }
}

} // namespace
