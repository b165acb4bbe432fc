// A volume whose header claims more blocks than the image holds: files that lie partly or wholly
// past the image's end load, fail with EIO when their blocks are needed, and the daemon goes on
// serving everything else.

#include "PascalVolume.h"

#include "support/FsProbe.h"
#include "support/Mount.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <sys/statvfs.h>

using namespace testsupport;

TEST(PascalDamaged, FilesPastTheImageEndGiveEIOAndTheRestIsServed) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string goodText = pascaltest::lines(2, 7);
    const std::string goodData = testsupport::patternString(700, 8);
    const std::string half = testsupport::patternString(1024, 9);
    Tools::PascalBuilder b("PAST", 280);
    b.headerVolumeBlocks = 400;
    b.addText("GOOD.TEXT", goodText);
    b.addFile("GOOD.DATA", 5, goodData);
    b.addFile("HALF", 5, half).firstBlock = 279; // its second block is past the end
    Tools::PascalBuilder::File& gone = b.addFile("GONE", 5, "");
    gone.firstBlock = 300;
    gone.lastBlock = 302;
    gone.lastByte = 512;
    Tools::PascalBuilder::File& lost = b.addFile("LOST.TEXT", 3, "");
    lost.firstBlock = 310;
    lost.lastBlock = 314;
    lost.lastByte = 512;
    b.write(dir.file("past.po"));

    Mount m("pellix_pascal", dir.file("past.po"), pascaltest::foreground());
    ASSERT_TRUE(m.mounted()) << m.stderrText();

    int error;
    EXPECT_EQ(entryNames(readDirectory(m.path(), 4096, &error)),
              (std::vector<std::string>{".", "..", "GOOD.TEXT", "GOOD.DATA", "HALF", "GONE",
                                        "LOST.TEXT"}));
    EXPECT_EQ(error, 0);

    // Each failure in turn, then the good files, which must not have suffered.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        struct stat st;
        EXPECT_EQ(::stat(m.file("LOST.TEXT").c_str(), &st), -1);
        EXPECT_EQ(errno, EIO); // its decoded size needs its pages
        ASSERT_EQ(::stat(m.file("GONE").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 1024);
        readAt(m.file("GONE"), 0, 1024, &error);
        EXPECT_EQ(error, EIO);
        EXPECT_EQ(readAt(m.file("HALF"), 0, 512, &error, true), half.substr(0, 512));
        EXPECT_EQ(error, 0);
        readAt(m.file("HALF"), 512, 512, &error, true);
        EXPECT_EQ(error, EIO);

        EXPECT_EQ(readFile(m.file("GOOD.TEXT")), goodText);
        EXPECT_EQ(readAt(m.file("GOOD.DATA"), 0, 4096, &error, true), goodData);
        EXPECT_EQ(getXattr(m.file("GOOD.TEXT"), "user.charset", 64).value, "ascii");
        struct statvfs sv;
        EXPECT_EQ(::statvfs(m.path().c_str(), &sv), 0);
    }
    EXPECT_EQ(m.unmount(), 0);
    // Failed reads are logged, not printed among the daemon's own output.
    EXPECT_EQ(m.stdoutText().find("error..."), std::string::npos) << m.stdoutText();
}
