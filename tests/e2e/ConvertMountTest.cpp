// `-o convert` end to end: every daemon shows BASIC programs as listings, text as UTF-8 and
// pictures as PNG files that libpng reads, through a real mount; the raw bytes stay behind the
// plain mount; writing is refused; a new image under the mount shows new conversions.

#include "Convert/PngImage.h"
#include "support/FsProbe.h"
#include "support/Mount.h"
#include "support/TestData.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

Mount::Options converting(std::vector<std::string> extra = {}) {
    Mount::Options options;
    options.args = {"-f", "-o", "convert"};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    return options;
}

uint64_t statSize(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_size;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

TEST(ConvertMount, TheSharedDisksProgramsAndTextsOnEveryDaemon) {
    PELLIX_REQUIRE_FUSE();
    PELLIX_REQUIRE_TESTDATA();
    const struct {
        const char* daemon;
        const char* image;
        std::vector<std::string> args;
        std::vector<std::string> converted; // names the mount shows
        std::vector<std::string> raw;
    } cases[] = {
        {"pellix_dos",
         "nib/dos33-master.nib",
         {"--format=nib"},
         {"HELLO.bas", "ANIMALS.int", "APPLE PROMS.txt"},
         {"FPBASIC", "INTBASIC"}},
        {"pellix", "prodos/dos.master17.po", {}, {"DOS.MASTER.DOC.txt"}, {"PRODOS"}},
        {"pellix_pascal", "pascal/ac-texts.po", {}, {"APPLE.II.TEXT.txt"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        Mount m(c.daemon, testDataPath(c.image), converting(c.args));
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        const std::vector<std::string> names = listedNames(m.path());
        for (const std::string& name : c.converted) {
            ASSERT_TRUE(listed(names, name)) << name;
            const std::string contents = readFile(m.file(name));
            EXPECT_EQ(statSize(m.file(name)), contents.size()) << name;
            EXPECT_EQ(contents.find('\r'), std::string::npos) << name;
            EXPECT_EQ(getXattr(m.file(name), "user.convert.error", 4096).error, ENODATA) << name;
            EXPECT_EQ(getXattr(m.file(name), "user.mime_type", 4096).value,
                      "text/plain; charset=utf-8")
                << name;
        }
        for (const std::string& name : c.raw)
            EXPECT_TRUE(listed(names, name)) << name;
        EXPECT_EQ(openError(m.file(c.converted[0]), O_WRONLY), EROFS);
    }

    // What people do with it: grep finds words in the programs.
    Mount m("pellix_dos", testDataPath("nib/dos33-master.nib"), converting({"--format=nib"}));
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    EXPECT_EQ(shell("grep -rlq 'GOSUB' " + quoted(m.path()) + " --include='*.bas'"), 0);
    EXPECT_EQ(shell("grep -q 'GOTO 1000' " + quoted(m.file("ANIMALS.int"))), 0);
}

// A hi-res picture saved with BSAVE on a real disk (the second DOS volume of an 800K disk): a
// screen of white drawing with colour fringes on black.
TEST(ConvertMount, TheSharedDisksPictureOpensAsPNG) {
    PELLIX_REQUIRE_FUSE();
    PELLIX_REQUIRE_TESTDATA();
    Mount m("pellix_dos", testDataPath("dos800/D3151.dsk"), converting({"--partition=2"}));
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    const Convert::PngImage picture = Convert::PngImage::Decoded(readFile(m.file("O.png")));
    ASSERT_EQ(picture.width(), 280u);
    ASSERT_EQ(picture.height(), 192u);
    unsigned white = 0, black = 0, coloured = 0;
    for (unsigned y = 0; y < picture.height(); ++y)
        for (unsigned x = 0; x < picture.width(); ++x) {
            const Convert::Rgb p = picture.at(x, y);
            white += p == Convert::Rgb{0xFF, 0xFF, 0xFF};
            black += p == Convert::Rgb{0, 0, 0};
            coloured += !(p.red == p.green && p.green == p.blue);
        }
    EXPECT_GT(white, 2000u);
    EXPECT_GT(black, 30000u);
    EXPECT_GT(coloured, 100u);
    EXPECT_EQ(getXattr(m.file("O.png"), "user.convert.original", 4096).value,
              "hi-res picture ($06/$2000)");
}

TEST(ConvertMount, PicturesOpenAsPNGAndDamageShowsRawWithItsReason) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    Tools::ProDOSBuilder b("Pictures", 280);
    std::vector<uint8_t> screen(8192, 0);
    screen[0] = 0x03; // two lit pixels: white
    b.addFile("PIC", screen).fileType = 0x08;
    std::vector<uint8_t> shr(32768, 0);
    shr[0x7E00 + 2] = 0x00;
    shr[0x7E00 + 3] = 0x0F; // colour 1 of palette 0: red
    shr[0] = 0x10;
    b.addFile("SHR", shr).fileType = 0xC1;
    b.addFile("CUT", std::vector<uint8_t>(4000, 0x55)).fileType = 0x08;
    const std::string image = dir.file("pictures.po");
    b.write(image);
    Mount m("pellix", image, converting());
    ASSERT_TRUE(m.mounted()) << m.stderrText();

    const Convert::PngImage hires = Convert::PngImage::Decoded(readFile(m.file("PIC.png")));
    ASSERT_EQ(hires.width(), 280u);
    EXPECT_EQ(hires.at(0, 0), (Convert::Rgb{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(hires.at(2, 0), (Convert::Rgb{0, 0, 0}));
    const Convert::PngImage super = Convert::PngImage::Decoded(readFile(m.file("SHR.png")));
    ASSERT_EQ(super.width(), 320u);
    EXPECT_EQ(super.at(0, 0), (Convert::Rgb{0xFF, 0, 0}));

    EXPECT_EQ(readFile(m.file("CUT.png")), std::string(4000, 0x55));
    EXPECT_NE(getXattr(m.file("CUT.png"), "user.convert.error", 4096).value.find("4000 bytes"),
              std::string::npos);
    EXPECT_EQ(getXattr(m.file("PIC.png"), "user.convert.original", 4096).value,
              "hi-res picture ($08/$0000)");

    // In black and white, the same screen.
    Mount mono("pellix", image, converting({"-o", "convert=mono"}));
    ASSERT_TRUE(mono.mounted()) << mono.stderrText();
    const Convert::PngImage bw = Convert::PngImage::Decoded(readFile(mono.file("PIC.png")));
    EXPECT_EQ(bw.at(1, 0), (Convert::Rgb{0xFF, 0xFF, 0xFF}));
}

TEST(ConvertMount, WritingIsRefused) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("refused.po");
    Tools::ProDOSBuilder("Refused", 280).write(image);
    const std::string mountPoint = dir.file("mnt");
    ::mkdir(mountPoint.c_str(), 0755);
    const RunResult run = runProgram("pellix", {"-w", "-o", "convert", image, mountPoint, "-f"});
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(run.timedOut);
    EXPECT_NE(run.err.find("pellix: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("convert"), std::string::npos) << run.err;
    EXPECT_FALSE(isMountPoint(mountPoint));
}

TEST(ConvertMount, ANewImageUnderTheMountShowsItsOwnConversions) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("changing.po");
    const auto volumeWith = [&](const std::string& body) {
        Tools::ProDOSBuilder b("Changing", 280);
        const std::string program =
            std::string("\x00\x08\x0A\x00", 4) + body + std::string("\x00\x00\x00", 3);
        std::vector<uint8_t> bytes(program.begin(), program.end());
        const unsigned next = 0x0801 + 4 + unsigned(body.size()) + 1;
        bytes[0] = next & 0xFF;
        bytes[1] = next >> 8;
        b.addFile("HELLO", bytes).fileType = 0xFC;
        return b.build();
    };
    const std::vector<uint8_t> before = volumeWith("\x97");
    writeFile(image, before.data(), before.size());
    Mount m("pellix", image, converting({"-o", "timeout=0"}));
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    EXPECT_EQ(readFile(m.file("HELLO.bas")), "10  HOME \n");

    const std::vector<uint8_t> after = volumeWith("\xBA\"CHANGED\"");
    writeFile(image, after.data(), after.size());
    const std::string want = "10  PRINT \"CHANGED\"\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (readFile(m.file("HELLO.bas")) != want && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(readFile(m.file("HELLO.bas")), want);
    EXPECT_EQ(statSize(m.file("HELLO.bas")), want.size());
}
