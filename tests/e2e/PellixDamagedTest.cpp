// Damaged volumes: the daemon answers each request with an error or with zeros where the disk
// gives nothing, never with bytes it did not read, and goes on serving the rest.

#include "PellixVolume.h"
#include "support/FsProbe.h"
#include "support/LoopDevice.h"
#include "support/Mount.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace testsupport;
using namespace pellixtest;

namespace {

struct Patcher {
    std::string& bytes;
    const Tools::ProDOSBuilder& builder;

    unsigned entry(const std::string& path) const { return builder.placement(path).entryAddress; }
    void put16(size_t at, unsigned v) {
        bytes[at] = static_cast<char>(v);
        bytes[at + 1] = static_cast<char>(v >> 8);
    }
    void put24(size_t at, unsigned v) {
        put16(at, v);
        bytes[at + 2] = static_cast<char>(v >> 16);
    }
    void setEof(const std::string& path, unsigned eof) { put24(entry(path) + 21, eof); }
    void setKey(const std::string& path, unsigned key) { put16(entry(path) + 17, key); }
    void setStorage(const std::string& path, unsigned storage) {
        size_t at = entry(path);
        bytes[at] =
            static_cast<char>((storage << 4) | (static_cast<unsigned char>(bytes[at]) & 15));
    }
};

struct Check {
    std::string path;
    int statError;         // errno of stat, 0 when it works
    int listError = -1;    // errno of listing it as a directory, -1: not listed
    std::string content{}; // expected bytes when it is read as a file
    bool read = false;
    int readError = 0;
};

std::string withZeros(std::string s, size_t size) {
    s.resize(size, '\0');
    return s;
}

} // namespace

TEST(PellixDamaged, AnswersEveryRequestOfADamagedVolume) {
    PELLIX_REQUIRE_FUSE();
    struct Case {
        const char* what;
        std::function<void(Patcher&)> damage;
        std::vector<Check> checks;
    };
    const std::string seed512 = text(pattern(512, 4));
    const std::string sapFull = text(pattern(131072, 6));
    const Case cases[] = {
        {"seedling longer than its one block: the rest reads as zeros",
         [](Patcher& p) { p.setEof("Seed.512", 1500); },
         {{"Seed.512", 0, -1, withZeros(seed512, 1500), true}}},
        {"sapling longer than its index can reach",
         [](Patcher& p) { p.setEof("Sap.Full", 131072 + 3000); },
         {{"Sap.Full", 0, -1, withZeros(sapFull, 131072 + 3000), true}}},
        {"data block beyond the volume",
         [](Patcher& p) { p.setKey("One", 60000); },
         {{"One", 0, -1, "", true, EIO}, {"Seed.511", 0, -1, text(pattern(511, 3)), true}}},
        {"index block beyond the volume",
         [](Patcher& p) { p.setKey("Tree.Big", 65535); },
         {{"Tree.Big", 0, -1, "", true, EIO}}},
        {"subdirectory key block beyond the volume",
         [](Patcher& p) { p.setKey("Many", 65000); },
         {{"Many", ENOENT}, {"Types/T.Bin", 0, -1, "typed\r", true}}},
        {"subdirectory whose key block holds no header",
         [](Patcher& p) { p.setKey("Many", p.builder.placement("One").keyPointer); },
         {{"Many", ENOENT}}},
        {"directory chain that loops",
         [](Patcher& p) {
             const auto& blocks = p.builder.placement("Many").directoryBlocks;
             p.put16(blocks.back() * 512 + 2, blocks.front());
         },
         {{"Many/F1001", EIO}, {"Types", 0, 0}}},
        {"storage type that is no file's",
         [](Patcher& p) { p.setStorage("One", 4); },
         {{"One", ENOENT}, {"Seed.511", 0}}},
        {"forked file whose extended key block lies beyond the volume",
         [](Patcher& p) { p.setKey("Forked", 64000); },
         {{"Forked", ENOENT}, {"Forked.Derived", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Tools::ProDOSBuilder builder("Damaged", kVolumeBlocks);
        const std::string image = dir.file("damaged.po");
        buildVolume(builder, image);
        std::string bytes = readFile(image);
        Patcher patcher{bytes, builder};
        c.damage(patcher);
        writeFile(image, bytes);

        Mount m("pellix", image);
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        for (const Check& check : c.checks) {
            SCOPED_TRACE(check.path);
            struct stat st;
            int r = ::stat(m.file(check.path).c_str(), &st);
            EXPECT_EQ(r == 0 ? 0 : errno, check.statError);
            if (check.listError >= 0) {
                int error;
                readDirectory(m.file(check.path), 4096, &error);
                EXPECT_EQ(error, check.listError);
            }
            if (check.read) {
                // Whole, through the page cache, then in 700-byte pieces sent to the daemon as
                // they are, so that pieces start inside and past the first block.
                int error;
                std::string got = readAt(m.file(check.path), 0, 1 << 20, &error);
                EXPECT_EQ(error, check.readError);
                if (!check.readError) {
                    EXPECT_TRUE(got == check.content) << "read " << got.size() << " bytes";
                }
                std::string pieces;
                for (uint64_t offset = 0; offset < check.content.size() + 700; offset += 700) {
                    std::string piece = readAt(m.file(check.path), offset, 700, &error, true);
                    if (error)
                        break;
                    pieces += piece;
                }
                EXPECT_EQ(error, check.readError);
                if (!check.readError) {
                    EXPECT_TRUE(pieces == check.content) << "read " << pieces.size() << " bytes";
                }
            }
        }
        // Whatever went wrong, the volume itself still answers.
        int error;
        EXPECT_EQ(readDirectory(m.path(), 4096, &error).size(), 16u);
        EXPECT_EQ(m.unmount(), 0) << m.stderrText();
    }
}

// A volume whose header block is gone holds nothing that says ProDOS: it is refused before
// anything is mounted, with a line saying so, rather than mounted with every request failing.
TEST(PellixDamaged, VolumeWithoutHeader) {
    TempDir dir;
    Tools::ProDOSBuilder builder("Headless", 280);
    builder.addFile("Hello", "hi\r");
    const std::string image = dir.file("headless.po");
    builder.write(image);
    std::string bytes = readFile(image);
    std::fill(bytes.begin() + 2 * 512, bytes.begin() + 3 * 512, '\0');
    writeFile(image, bytes);

    TempDir mountPoint;
    RunResult r = runProgram("pellix", {image, mountPoint.path(), "-d"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pellix: headless.po holds no volume this program can read\n");
    EXPECT_FALSE(isMountPoint(mountPoint.path()));
}

// A damaged name that holds '/', '\' or ':' names no directory.
TEST(PellixDamaged, VolumeNameThatCannotNameADirectory) {
    TempDir dir;
    for (char bad : {'/', '\\', ':'}) {
        SCOPED_TRACE(bad);
        Tools::ProDOSBuilder builder("ABC", 280);
        const std::string image = dir.file("bad.po");
        builder.write(image);
        std::string bytes = readFile(image);
        bytes[2 * 512 + 4 + 2] = bad; // the second letter of the name
        writeFile(image, bytes);
        RunResult r = runProgram("pellix", {image, "-d"}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "pellix: bad.po: no mount point was given, and none could be made: the "
                         "volume has no name a directory can take\n");
    }
}

// A device that fails under the daemon (a loop device whose backing file shrank): each failing
// request is answered with EIO and logged, and the daemon goes on serving what still reads.
TEST(PellixDamaged, DeviceErrorsBecomeEIOAndTheDaemonGoesOn) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    Tools::ProDOSBuilder builder("Shrinking", 1600);
    builder.addFile("Filler", pattern(400 * 512, 60));
    builder.addFile("Late", pattern(3000, 61));
    const std::string image = dir.file("shrinking.po");
    builder.write(image);
    const unsigned lateBlock = builder.placement("Late").keyPointer;
    ASSERT_GT(lateBlock, 200u);

    LoopDevice loop(image);
    PELLIX_REQUIRE_LOOP(loop);
    Mount m("pellix", loop.path());
    ASSERT_TRUE(m.mounted()) << m.stderrText();

    ASSERT_EQ(::truncate(image.c_str(), 200 * 512), 0);
    ASSERT_EQ(std::system(("losetup -c " + loop.path()).c_str()), 0);

    int error;
    readAt(m.file("Late"), 0, 3000, &error);
    EXPECT_EQ(error, EIO);
    const std::string late = std::to_string(builder.placement("Late").entryAddress);
    EXPECT_NE(m.stderrText().find("read " + late + ": RawDevice::read: Error reading block."),
              std::string::npos)
        << m.stderrText();
    // Blocks below the new end still read.
    EXPECT_EQ(readDirectory(m.path(), 4096, &error).size(), 2u);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(readAt(m.file("Filler"), 0, 512, &error), text(pattern(512, 60)));
    EXPECT_EQ(m.unmount(), 0) << m.stderrText();
}

// The check quotes a damaged name as the disk stores it, escaped: ESC, BEL and a byte that is
// no UTF-8 reach no terminal, and every line is valid UTF-8.
TEST(PellixDamaged, TheCheckEscapesTheNamesItQuotes) {
    TempDir dir;
    Tools::ProDOSBuilder builder("Names", 280);
    builder.addFile("ABCDEF", "x\r");
    std::vector<uint8_t> bytes = builder.build();
    const unsigned entry = builder.placement("ABCDEF").entryAddress;
    bytes[entry + 1] = 0x1B;
    bytes[entry + 2] = 0x07;
    bytes[entry + 3] = 0xFF;
    const std::string image = dir.file("names.po");
    writeFile(image, bytes.data(), bytes.size());
    const RunResult r = runProgram("pellix", {"--check", image});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("\\x1b\\x07\\xffDEF"), std::string::npos) << r.out;
    for (unsigned char c : r.out)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << r.out;
}
