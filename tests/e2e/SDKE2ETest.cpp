// ShrinkIt disk archives mounted by both daemons, found by extension and by probing: what the
// mount serves is the archived disk's contents, extracted into the daemon's memory.

#include "support/FsProbe.h"
#include "support/Mount.h"
#include "support/Sha256.h"
#include "support/TestData.h"
#include "tools/lib/ProDOSBuilder.h"
#include "unit/NuFXTestArchive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sys/stat.h>

using namespace testsupport;

namespace {

// Any stat failure counts as absent, not just a missing file; a symbolic link is judged by its
// target.
bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The daemon's line about the extracted image says it went into memory, and names no file.
void ExpectExtractedIntoMemory(const Mount& m) {
    // The search accepts other lines around this one, but "memory" has to be followed directly by
    // the line end, so a file name printed after it would fail the test.
    std::string err = m.stderrText();
    EXPECT_TRUE(std::regex_search(err, std::regex("Extracted disk image \\([0-9]+ bytes\\) into "
                                                  "memory\n")))
        << err;
}

// A copy of an archive under another name: with an extension, or none, so that the daemon
// has to probe.
std::string CopyAs(const TempDir& dir, const std::string& from, const std::string& name) {
    std::string to = dir.file(name);
    writeFile(to, readFile(from));
    return to;
}

bool HaveDaemon(const std::string& name) {
    return Exists(binaryDir() + "/" + name);
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

TEST(SDKMount, PellixServesTheManifestArchivesByExtensionAndByProbe) {
    PELLIX_REQUIRE_TESTDATA();
    PELLIX_REQUIRE_FUSE();
    int mounted = 0;
    for (const Json* e : manifestEntries("container", "sdk")) {
        if ((*e)["fs"].asString() != "prodos" || !(*e)["expect_open"].asBool())
            continue;
        const std::string image = (*e)["image"].asString();
        TempDir dir;
        // One copy has its extension in upper case, the other has none; the names differ, so both
        // fit in one directory.
        for (const char* name : {"disk.SHK", "probed"}) {
            SCOPED_TRACE(image + " as " + name);
            Mount m("pellix", CopyAs(dir, testDataPath(image), name));
            ASSERT_TRUE(m.mounted()) << m.stderrText();
            // In a mountinfo line " - " ends the optional fields, and the file system type and the
            // mount source follow. The source is expected to be the volume name; the space after
            // it stops a longer name that merely starts the same from matching.
            EXPECT_NE(
                mountInfoLine(m.path()).find(" - fuse.pellix " + (*e)["volume"].asString() + " "),
                std::string::npos)
                << mountInfoLine(m.path());
            ExpectExtractedIntoMemory(m);
            std::vector<std::string> top;
            for (const Json& f : (*e)["files"].items()) {
                const std::string path = f["path"].asString();
                // Runs before the directory check below, so top-level directories are expected in
                // the listing too, while only files have contents to hash.
                if (path.find('/') == std::string::npos)
                    top.push_back(path);
                if (f["kind"].asString() == "dir")
                    continue;
                EXPECT_EQ(sha256Hex(readFile(m.file(path))), f["sha256"].asString()) << path;
            }
            // Compared without sorting: the manifest must name the top-level entries in the order
            // listedNames gives them.
            EXPECT_EQ(listedNames(m.path()), top);
            EXPECT_EQ(m.unmount(), 0) << m.stderrText();
            ++mounted;
        }
    }
    // Needs three archives, each mounted under two names. Without this floor a manifest with no
    // matching entry would pass without a single mount.
    EXPECT_GE(mounted, 6);
}

TEST(SDKMount, PellixServesAnLZW2ArchiveOfABuiltVolume) {
    PELLIX_REQUIRE_FUSE();
    if (std::system("command -v nulib2 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nulib2 is not installed (scripts/setup installs it)";
    TempDir dir;
    Tools::ProDOSBuilder b("Shrunk", 1600);
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 8; ++i) {
        std::string data;
        // File i holds at least 20000 + 9000 * i bytes, from 20000 to 83000, about 412000 in all,
        // which fits the 1600 blocks of 512 bytes (819200).
        for (int j = 0; data.size() < size_t(20000 + 9000 * i); ++j)
            data += "line " + std::to_string(i * 1000 + j) + " of the archived volume\r";
        std::string name = (i % 2 ? "DOCS/NOTE" : "FILE") + std::to_string(i);
        b.addFile(name, data).fileType = 0x04;
        files.push_back({name, data});
    }
    b.write(dir.file("SHRUNK"));
    // The k modifier makes nulib2 store SHRUNK as a disk image rather than as a file.
    ASSERT_EQ(
        std::system(
            ("cd " + dir.path() + " && nulib2 -ak shrunk.sdk SHRUNK >/dev/null 2>&1").c_str()),
        0);
    for (const char* name : {"shrunk.sdk", "probed"}) {
        SCOPED_TRACE(name);
        std::string archive = dir.file(name);
        // The first name is the archive nulib2 just made; the second does not exist yet and is
        // copied from it.
        if (!Exists(archive))
            writeFile(archive, readFile(dir.file("shrunk.sdk")));
        Mount m("pellix", archive);
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        EXPECT_NE(mountInfoLine(m.path()).find(" - fuse.pellix Shrunk "), std::string::npos)
            << mountInfoLine(m.path());
        ExpectExtractedIntoMemory(m);
        // EXPECT_TRUE prints just the path on a mismatch, where EXPECT_EQ would print both
        // strings, tens of thousands of bytes each.
        for (const auto& [path, data] : files)
            EXPECT_TRUE(readFile(m.file(path)) == data) << path;
        EXPECT_EQ(m.unmount(), 0) << m.stderrText();
    }
}

TEST(SDKMount, PellixPascalServesTheManifestArchiveByExtensionAndByProbe) {
    PELLIX_REQUIRE_TESTDATA();
    PELLIX_REQUIRE_FUSE();
    if (!HaveDaemon("pellix_pascal"))
        GTEST_SKIP() << "pellix_pascal is not built yet";
    int mounted = 0;
    for (const Json* e : manifestEntries("container", "sdk")) {
        if ((*e)["fs"].asString() != "pascal" || !(*e)["expect_open"].asBool())
            continue;
        const std::string image = (*e)["image"].asString();
        TempDir dir;
        for (const char* name : {"pascal.sdk", "probed"}) {
            SCOPED_TRACE(image + " as " + name);
            Mount m("pellix_pascal", CopyAs(dir, testDataPath(image), name));
            ASSERT_TRUE(m.mounted()) << m.stderrText();
            ExpectExtractedIntoMemory(m);
            std::vector<std::string> names;
            for (const Json& f : (*e)["files"].items()) {
                const std::string path = f["path"].asString();
                names.push_back(path);
                std::string data = readFile(m.file(path));
                EXPECT_EQ(static_cast<int64_t>(data.size()), f["size"].asInt()) << path;
                EXPECT_EQ(sha256Hex(data), f["sha256"].asString()) << path;
            }
            // Both sides are sorted, so the order of the directory is not under test here.
            EXPECT_EQ(Sorted(listedNames(m.path())), Sorted(names));
            EXPECT_EQ(m.unmount(), 0) << m.stderrText();
            ++mounted;
        }
    }
    EXPECT_GE(mounted, 2);
}

// Archives of a few hundred bytes or a few megabytes that claim disks of 512 MiB and 4 GiB: both
// daemons refuse them before extracting anything, with the claim and the limit, and mount
// nothing.
TEST(SDKMount, HostileClaimsAreRefusedAtStartUp) {
    TempDir dir;
    auto claiming = [](uint32_t blocks, size_t stored) {
        nufxtest::TestRecord r =
            nufxtest::DiskRecord("BIG", 6, nufxtest::RandomBytes(stored, blocks), std::string());
        r.extraType = blocks;
        return nufxtest::BuildArchive({r});
    };
    struct Case {
        const char* what;
        std::string bytes;
        const char* claim;
    };
    const Case cases[] = {
        {"528 bytes claiming 1,048,576 blocks", claiming(1048576, 356),
         "536870912 bytes (1048576 blocks)"},
        {"4 MB claiming 8,388,608 blocks", claiming(8388608, 4 << 20),
         "4294967296 bytes (8388608 blocks)"},
    };
    for (const char* daemon : {"pellix", "pellix_pascal"}) {
        if (!HaveDaemon(daemon))
            continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(daemon) + ": " + c.what);
            const std::string archive = dir.file("big.sdk");
            writeFile(archive, c.bytes);
            const std::string mountPoint = dir.file("mnt");
            ::mkdir(mountPoint.c_str(), 0755);
            RunResult r = runProgram(daemon, {archive, mountPoint}, dir.path());
            ASSERT_FALSE(r.timedOut);
            // A limit refuses it: not damage.
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, std::string(daemon) + ": big.sdk: the archive's disk image claims " +
                                 c.claim +
                                 ", more than the limit of 33554432 bytes (65536 blocks) (File "
                                 "too large)\n");
            EXPECT_FALSE(isMountPoint(mountPoint));
        }
    }
}
