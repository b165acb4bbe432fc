// mkfs.pascal as a user runs it: every container and size it makes passes pellix_pascal's
// check, is read back by the independent reader and mounted; a disk made bootable from a Pascal
// system disk carries its boot blocks and system files byte for byte; what it refuses it leaves
// untouched.

#include "support/Checkers.h"
#include "support/Mount.h"
#include "support/TestData.h"

#include "Device/BlockDevice.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

using namespace testsupport;

namespace {

const Json* fileNamed(const Json& listing, const std::string& path) {
    for (const Json& f : listing["files"].items())
        if (f["path"].asString() == path)
            return &f;
    return nullptr;
}

std::string block(const std::string& image, unsigned n) {
    auto device = Device::BlockDevice::Open(image.c_str(), File::ReadOnly,
                                            Device::BlockDevice::ImageType(image.c_str(), 0));
    std::string bytes(Device::kBlockSize, '\0');
    device->read(n, bytes.data());
    return bytes;
}

size_t entries(const std::string& dir) {
    size_t n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

TEST(MkfsPascal, EveryContainerAndSizeReadsBackAndMounts) {
    PELLIX_REQUIRE_FUSE();
    PELLIX_REQUIRE_CHECKERS();
    struct Case {
        std::string file;
        std::vector<std::string> options;
        std::string container;
        unsigned blocks;
    };
    const Case cases[] = {
        {"floppy.po", {}, "po", 280},
        {"unit.po", {"-s", "800k"}, "po", 1600},
        {"floppy.do", {}, "do", 280},
        {"unit.2mg", {"-s", "800k"}, "2mg", 1600},
        {"dos.2mg", {"-t", "2mg-do"}, "2mg", 280},
        {"unit.dc", {}, "dc42", 1600},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string image = dir.file(c.file);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-L", "Work", image});
        const RunResult made = runProgram("mkfs.pascal", args);
        ASSERT_EQ(made.status, 0) << made.err;
        const RunResult checked = runProgram("pellix_pascal", {"--check", image});
        EXPECT_EQ(checked.status, 0) << checked.out;
        const Json listing = oracleListing(image, c.container);
        EXPECT_EQ(listing["fs"].asString(), "pascal");
        EXPECT_EQ(listing["volume"].asString(), "WORK");
        EXPECT_EQ(listing["total_blocks"].asInt(), c.blocks);
        EXPECT_EQ(listing["files"].size(), 0u);
        Mount m("pellix_pascal", image);
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        EXPECT_EQ(entries(m.path()), 0u);
    }
}

TEST(MkfsPascal, BootFromCopiesBootBlocksAndSystemFilesByteForByte) {
    PELLIX_REQUIRE_TESTDATA();
    PELLIX_REQUIRE_CHECKERS();
    TempDir dir;
    unsigned sources = 0;
    for (const Json* entry : manifestEntries("fs", "pascal")) {
        if (!fileNamed(*entry, "SYSTEM.APPLE"))
            continue;
        const std::string source = testDataPath((*entry)["image"].asString());
        SCOPED_TRACE(source);
        const std::string image = dir.file("boot" + std::to_string(++sources) + ".po");
        const RunResult made =
            runProgram("mkfs.pascal", {"--boot-from", source, "--system", "SYSTEM.MISCINFO",
                                       "--system", "SYSTEM.FILER", image});
        ASSERT_EQ(made.status, 0) << made.err;
        const RunResult checked = runProgram("pellix_pascal", {"--check", image});
        EXPECT_EQ(checked.status, 0) << checked.out;
        EXPECT_EQ(block(image, 0), block(source, 0));
        EXPECT_EQ(block(image, 1), block(source, 1));
        const Json listing = oracleListing(image, "po");
        const std::vector<std::string> expected{"SYSTEM.APPLE", "SYSTEM.PASCAL", "SYSTEM.MISCINFO",
                                                "SYSTEM.FILER"};
        ASSERT_EQ(listing["files"].size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            const Json& got = listing["files"][i];
            const Json* want = fileNamed(*entry, expected[i]);
            ASSERT_NE(want, nullptr);
            EXPECT_EQ(got["path"].asString(), expected[i]);
            EXPECT_EQ(got["type"].asInt(), (*want)["type"].asInt()) << expected[i];
            EXPECT_EQ(got["raw_sha256"].asString(), (*want)["raw_sha256"].asString())
                << expected[i];
            EXPECT_EQ(got["last_byte"].asInt(), (*want)["last_byte"].asInt()) << expected[i];
        }
    }
    EXPECT_GE(sources, 2u) << "the manifest lists fewer Pascal system disks than expected";
}

TEST(MkfsPascal, RefusalsLeaveEverythingAsItWas) {
    TempDir dir;
    const std::string blank = dir.file("blank.po");
    ASSERT_EQ(runProgram("mkfs.pascal", {blank}).status, 0);
    const std::string before = readFile(blank);
    writeFile(dir.file("notes.txt"), "not a disk\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    std::vector<Case> cases = {
        {{blank}, 1, "blank.po: exists; give --force to replace it"},
        {{"-b", blank, dir.file("new.po")}, 1, "block 0 holds no boot loader"},
        {{"-b", dir.file("notes.txt"), dir.file("new.po")}, 1, "not a disk image"},
        {{"-L", "TOOLONGNAME", dir.file("new.po")}, 1, "not a Pascal volume name"},
        {{"-s", "32m", dir.file("new.po")}, 1, "140k or 800k"},
        {{"-t", "davex", dir.file("new.po")}, 1, "not a container"},
        {{"-s", "140k", dir.file("new.dc")}, 1, "800k"},
        {{"--system", "X", dir.file("new.po")}, 1, "needs --boot-from"},
        {{}, 2, "usage"},
    };
    if (!testDataDir().empty()) {
        cases.push_back({{"-b", testDataPath("prodos/dm-140x1.po"), dir.file("new.po")},
                         1,
                         "not an Apple Pascal volume"});
        cases.push_back(
            {{"-b", testDataPath("pascal/ac-texts.po"), dir.file("new.po")}, 1, "no SYSTEM.APPLE"});
        cases.push_back({{"-b", testDataPath("pascal/Apple_Pascal1.po"), "--system", "NOPE",
                          dir.file("new.po")},
                         1,
                         "no NOPE"});
    }
    for (const Case& c : cases) {
        const RunResult r = runProgram("mkfs.pascal", c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(readFile(blank), before);
    struct stat st;
    EXPECT_NE(::stat(dir.file("new.po").c_str(), &st), 0);
    EXPECT_NE(::stat(dir.file("new.dc").c_str(), &st), 0);
}

} // namespace
