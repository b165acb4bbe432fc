// mkfs.prodos as a user runs it: every container and size it makes passes both checks, mounts
// writable at once and keeps what was written; a disk made bootable from a system disk carries
// its boot blocks and system files byte for byte; and what it refuses it leaves untouched.

#include "support/Checkers.h"
#include "support/LoopDevice.h"
#include "support/Mount.h"
#include "support/Sha256.h"
#include "support/TestData.h"

#include "Device/BlockDevice.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace testsupport;

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Both checks find the volume sound, without a single warning, and of the size asked for.
void expectSound(const std::string& image, const std::string& container, unsigned blocks) {
    checkVolume(image);
    const Json report = prodosCheck(image, container);
    ASSERT_FALSE(report.isNull()) << image << ": prodoscheck.py printed no report";
    EXPECT_TRUE(report["consistent"].asBool()) << image;
    EXPECT_EQ(report["problems"].size(), 0u) << image;
    EXPECT_EQ(report["warnings"].size(), 0u) << image;
    EXPECT_EQ(report["total_blocks"].asInt(), blocks) << image;
}

// The block's bytes, read through the library's container (a header is not part of the disk).
std::string block(const std::string& image, unsigned n) {
    auto device = Device::BlockDevice::Open(image.c_str(), File::ReadOnly,
                                            Device::BlockDevice::ImageType(image.c_str(), 0));
    std::string bytes(Device::kBlockSize, '\0');
    device->read(n, bytes.data());
    return bytes;
}

const Json* fileNamed(const Json& listing, const std::string& path) {
    for (const Json& f : listing["files"].items())
        if (f["path"].asString() == path)
            return &f;
    return nullptr;
}

TEST(MkfsProDOS, EveryContainerAndSizeIsSoundWritableAndKeepsWhatWasWritten) {
    PELLIX_REQUIRE_FUSE();
    PELLIX_REQUIRE_CHECKERS();
    struct Case {
        std::string file;
        std::vector<std::string> options;
        std::string container; // as the checkers name it
        unsigned blocks;
    };
    const Case cases[] = {
        {"floppy.po", {}, "po", 280},
        {"unit.po", {"-s", "800k"}, "po", 1600},
        {"hard.hdv", {"-s", "32m"}, "po", 65535},
        {"odd.img", {"-t", "po", "-s", "1000"}, "po", 1000},
        {"floppy.do", {}, "do", 280},
        {"unit.2mg", {}, "2mg", 1600},
        {"floppy.2mg", {"-t", "2mg-do", "-s", "140k"}, "2mg", 280},
        {"half.dc", {"-s", "400k"}, "dc42", 800},
        {"unit.dvx", {"-L", "Davex.Disk"}, "davex", 1600},
    };
    TempDir dir;
    const std::string text = "made by make\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string image = dir.file(c.file);
        std::vector<std::string> args = c.options;
        args.push_back(image);
        const RunResult made = runProgram("mkfs.prodos", args);
        ASSERT_EQ(made.status, 0) << made.err;
        expectSound(image, c.container, c.blocks);
        {
            Mount::Options o;
            o.args = {"-d", "-w"};
            Mount m("pellix", image, o);
            ASSERT_TRUE(m.mounted()) << m.stderrText();
            ASSERT_EQ(::mkdir(m.file("SRC").c_str(), 0755), 0);
            writeFile(m.file("SRC/NOTES"), text);
            ASSERT_EQ(m.unmount(), 0) << m.stderrText();
        }
        expectSound(image, c.container, c.blocks);
        const Json listing = oracleListing(image, c.container);
        const Json* notes = fileNamed(listing, "SRC/NOTES");
        ASSERT_NE(notes, nullptr) << image;
        EXPECT_EQ((*notes)["sha256"].asString(), sha256Hex(text));
        Mount again("pellix", image);
        ASSERT_TRUE(again.mounted()) << again.stderrText();
        EXPECT_EQ(readFile(again.file("SRC/NOTES")), text);
    }
}

TEST(MkfsProDOS, BootFromCopiesBootBlocksAndSystemFilesByteForByte) {
    PELLIX_REQUIRE_TESTDATA();
    PELLIX_REQUIRE_CHECKERS();
    TempDir dir;
    unsigned sources = 0;
    for (const Json* entry : manifestEntries("fs", "prodos")) {
        const Json* prodos = fileNamed(*entry, "PRODOS");
        if (!prodos || (*prodos)["type"].asString() != "0xFF")
            continue;
        const std::string source = testDataPath((*entry)["image"].asString());
        SCOPED_TRACE(source);
        ++sources;
        const std::string image = dir.file("boot" + std::to_string(sources) + ".po");
        const RunResult made = runProgram("mkfs.prodos", {"--boot-from", source, image});
        ASSERT_EQ(made.status, 0) << made.err;
        expectSound(image, "po", 280);
        EXPECT_EQ(block(image, 0), block(source, 0));
        EXPECT_EQ(block(image, 1), block(source, 1));
        const Json listing = oracleListing(image, "po");
        std::vector<std::string> expected{"PRODOS"};
        if (fileNamed(*entry, "BASIC.SYSTEM"))
            expected.push_back("BASIC.SYSTEM");
        EXPECT_EQ(listing["files"].size(), expected.size());
        for (const std::string& name : expected) {
            const Json* want = fileNamed(*entry, name);
            const Json* got = fileNamed(listing, name);
            ASSERT_NE(got, nullptr) << name;
            for (const char* field : {"sha256", "size", "type", "aux", "access", "modified"})
                EXPECT_EQ((*got)[field].asString(), (*want)[field].asString())
                    << name << " " << field;
        }
    }
    EXPECT_GE(sources, 3u) << "the manifest lists fewer ProDOS system disks than expected";

    // --system names the files instead of BASIC.SYSTEM; PRODOS always comes.
    const std::string source = testDataPath("prodos/dm-140x1.po");
    const std::string image = dir.file("named.po");
    const RunResult made =
        runProgram("mkfs.prodos", {"-b", source, "--system", "basic.system", image});
    ASSERT_EQ(made.status, 0) << made.err;
    const Json listing = oracleListing(image, "po");
    EXPECT_NE(fileNamed(listing, "PRODOS"), nullptr);
    EXPECT_NE(fileNamed(listing, "BASIC.SYSTEM"), nullptr);
}

TEST(MkfsProDOS, RefusalsLeaveEverythingAsItWas) {
    TempDir dir;
    const std::string blank = dir.file("blank.po");
    ASSERT_EQ(runProgram("mkfs.prodos", {blank}).status, 0);
    const std::string before = readFile(blank);
    writeFile(dir.file("notes.txt"), "not a disk\n");
    writeFile(dir.file("zeros.po"), std::string(280 * 512, '\0'));

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{blank}, 1, "blank.po: exists; give --force to replace it"},
        {{"-s", "800k", blank}, 1, "exists"},
        {{"-b", blank, dir.file("new.po")}, 1, "block 0 holds no boot loader"},
        {{"-b", dir.file("notes.txt"), dir.file("new.po")}, 1, "not a disk image"},
        {{"-b", dir.file("zeros.po"), dir.file("new.po")}, 1, "not a ProDOS volume"},
        {{"-b", dir.file("missing.po"), dir.file("new.po")}, 1, "missing.po"},
        {{"--system", "X", dir.file("new.po")}, 1, "needs --boot-from"},
        {{"-s", "5", dir.file("new.po")}, 1, "8 to 65535 blocks, not 5"},
        {{"-s", "65536", dir.file("new.po")}, 1, "not 65536"},
        {{"-s", "lots", dir.file("new.po")}, 1, "not a size"},
        {{"-t", "woz", dir.file("new.po")}, 1, "not a container"},
        {{"-L", "1st", dir.file("new.po")}, 1, "not a ProDOS volume name"},
        {{"-s", "1001", dir.file("new.do")}, 1, "whole tracks"},
        {{"-s", "140k", dir.file("new.dc")}, 1, "DiskCopy 4.2"},
        {{dir.path()}, 1, "neither a file nor a block device"},
        {{}, 2, "usage"},
        {{"--bogus", dir.file("new.po")}, 2, "usage"},
    };
    for (const Case& c : cases) {
        const RunResult r = runProgram("mkfs.prodos", c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n') > 1, c.status == 2) << r.err;
    }
    EXPECT_EQ(readFile(blank), before);
    EXPECT_FALSE(exists(dir.file("new.po")));
    EXPECT_FALSE(exists(dir.file("new.do")));
    EXPECT_FALSE(exists(dir.file("new.dc")));
    // No temporary file is left behind either.
    EXPECT_EQ(shell("test $(ls -A " + quoted(dir.path()) + " | wc -l) -eq 3"), 0);

    // --force replaces a file nothing serves.
    const RunResult forced = runProgram("mkfs.prodos", {"--force", "-s", "800k", blank});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(readFile(blank).size(), 1600u * 512);
}

TEST(MkfsProDOS, NeverWritesAMountedImageOrDevice) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("served.po");
    ASSERT_EQ(runProgram("mkfs.prodos", {image}).status, 0);
    const std::string before = readFile(image);
    {
        Mount m("pellix", image);
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        const RunResult r = runProgram("mkfs.prodos", {"--force", "-s", "800k", image});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("is mounted"), std::string::npos) << r.err;
    }
    EXPECT_EQ(readFile(image), before);

    const std::string backing = dir.file("backing.img");
    writeFile(backing, std::string(1600 * 512, '\0'));
    LoopDevice loop(backing);
    PELLIX_REQUIRE_LOOP(loop);
    const RunResult unforced = runProgram("mkfs.prodos", {loop.path()});
    EXPECT_EQ(unforced.status, 1);
    EXPECT_NE(unforced.err.find("give --force"), std::string::npos) << unforced.err;
    ASSERT_EQ(runProgram("mkfs.prodos", {"-f", "-L", "Loop", loop.path()}).status, 0);
    checkVolume(loop.path());
    {
        Mount m("pellix", loop.path());
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        const RunResult r = runProgram("mkfs.prodos", {"-f", loop.path()});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("mounted"), std::string::npos) << r.err;
    }
    checkVolume(loop.path());
    const RunResult whole = runProgram("pellix", {"--check", loop.path()});
    EXPECT_NE(whole.out.find("of 1600 blocks free"), std::string::npos) << whole.out;
}

} // namespace
