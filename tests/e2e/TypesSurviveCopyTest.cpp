// File types and resource forks survive a copy off a mount onto a Linux file system: through the
// "user." attribute names, which cp -a, rsync -aX and tar --xattrs keep, and through the NAPS
// view, which puts them into the names.

#include "PascalVolume.h"
#include "PellixVolume.h"
#include "support/FsProbe.h"
#include "support/Mount.h"
#include "support/Sha256.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace testsupport;

namespace {

std::string bytesOf(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

std::string attribute(const std::string& path, const std::string& name) {
    XattrAnswer a = getXattr(path, name, 65536);
    return a.error ? "(errno " + std::to_string(a.error) + ")" : a.value;
}

struct Volume {
    std::vector<uint8_t> resource = pellixtest::pattern(70000, 3); // past the attribute limit
    std::string image;

    explicit Volume(TempDir& dir) {
        Tools::ProDOSBuilder b("Typed", 1600);
        auto& hello = b.addFile("HELLO", std::string(300, 'h'));
        hello.fileType = 0xFF;
        hello.auxType = 0x2000;
        auto& forked = b.addFile("Dir/Forked", std::string(100, 'f'));
        forked.fileType = 0xB3;
        forked.auxType = 0xDB07;
        forked.resource = resource;
        b.addFile("Dir/Plain", "plain\r").auxType = 0x1234;
        image = dir.file("typed.po");
        b.write(image);
    }
};

} // namespace

TEST(TypesSurviveCopy, UserNamesTravelWithCopyingTools) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    Volume volume(dir);
    Mount m("pellix", volume.image);
    ASSERT_TRUE(m.mounted()) << m.stderrText();

    // Listed beside the names without the prefix, with the same values; the fork is not.
    XattrAnswer list = listXattr(m.file("Dir/Forked"), 4096);
    ASSERT_EQ(list.error, 0);
    for (const char* name : {"prodos.FileType", "prodos.AuxType", "com.apple.FinderInfo"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(list.value.find(std::string("user.") + name + '\0'), std::string::npos);
        EXPECT_EQ(attribute(m.file("Dir/Forked"), std::string("user.") + name),
                  attribute(m.file("Dir/Forked"), name));
    }
    EXPECT_EQ(list.value.find("user.prodos.ResourceFork"), std::string::npos);
    EXPECT_EQ(getXattr(m.file("Dir/Forked"), "user.prodos.ResourceFork", 0).error, ENODATA);

    const struct {
        const char* tool;
        std::string command; // %s: source directory, %d: destination
    } tools[] = {
        {"cp -a", "cp -a " + quoted(m.path()) + "/. " + quoted(dir.file("cp"))},
        {"rsync -aX", "rsync -aX " + quoted(m.path()) + "/ " + quoted(dir.file("rsync"))},
        {"tar --xattrs", "tar --xattrs --xattrs-include='*' -C " + quoted(m.path()) +
                             " -cf - . | tar --xattrs --xattrs-include='*' -C " +
                             quoted(dir.file("tar")) + " -xf -"},
    };
    for (const auto& t : tools) {
        SCOPED_TRACE(t.tool);
        const std::string to = dir.file(t.tool[0] == 'c'   ? "cp"
                                        : t.tool[0] == 'r' ? "rsync"
                                                           : "tar");
        ASSERT_EQ(::mkdir(to.c_str(), 0755), 0);
        // As root, rsync also copies the names no Linux file system keeps, and says that it
        // could not (exit status 23, a partial transfer); the "user." names arrive either way.
        const int status = shell(t.command + " 2>/dev/null");
        ASSERT_TRUE(status == 0 || (t.tool[0] == 'r' && status == 23)) << status;
        EXPECT_EQ(attribute(to + "/HELLO", "user.prodos.FileType"), "\xFF");
        EXPECT_EQ(attribute(to + "/HELLO", "user.prodos.AuxType"), std::string("\x00\x20", 2));
        EXPECT_EQ(attribute(to + "/Dir/Forked", "user.prodos.FileType"), "\xB3");
        EXPECT_EQ(attribute(to + "/Dir/Forked", "user.prodos.AuxType"), "\x07\xDB");
        EXPECT_EQ(attribute(to + "/Dir/Forked", "user.com.apple.FinderInfo"),
                  attribute(m.file("Dir/Forked"), "com.apple.FinderInfo"));
        EXPECT_EQ(attribute(to + "/Dir/Plain", "user.prodos.AuxType"), "\x34\x12");
    }
}

TEST(TypesSurviveCopy, NapsViewPutsTypesAndForksIntoNames) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    Volume volume(dir);
    Mount::Options o;
    o.args = {"-d", "-o", "naps"};
    Mount m("pellix", volume.image, o);
    ASSERT_TRUE(m.mounted()) << m.stderrText();

    int error = 0;
    EXPECT_EQ(entryNames(readDirectory(m.path(), 4096, &error)),
              (std::vector<std::string>{"HELLO#ff2000", "Dir"}));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(entryNames(readDirectory(m.file("Dir"), 4096, &error)),
              (std::vector<std::string>{"Forked#b3db07", "Forked#b3db07r", "Plain#041234"}));
    EXPECT_EQ(error, 0);

    EXPECT_EQ(readFile(m.file("HELLO#ff2000")), std::string(300, 'h'));
    EXPECT_EQ(readFile(m.file("Dir/Forked#b3db07")), std::string(100, 'f'));
    EXPECT_EQ(readFile(m.file("Dir/Forked#b3db07r")), bytesOf(volume.resource));
    struct stat st;
    ASSERT_EQ(::stat(m.file("Dir/Forked#b3db07r").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(volume.resource.size()));
    // Any letter case of the name and of the digits finds the file; the plain name does not.
    EXPECT_EQ(readFile(m.file("hello#FF2000")), std::string(300, 'h'));
    EXPECT_NE(::stat(m.file("HELLO").c_str(), &st), 0);

    // A copy of the view keeps every type and fork in its names.
    const std::string to = dir.file("tree");
    ASSERT_EQ(shell("cp -r " + quoted(m.path()) + " " + quoted(to)), 0);
    EXPECT_EQ(readFile(to + "/Dir/Forked#b3db07r"), bytesOf(volume.resource));
    EXPECT_EQ(readFile(to + "/Dir/Plain#041234"), "plain\r");

    // An Apple II archiver reads the copy back with its types and forks (nulib2 -e takes NAPS
    // names): a "+" after the type marks a forked record; types and aux types are the volume's.
    const std::string archive = dir.file("copy.shk");
    ASSERT_EQ(shell("cd " + quoted(to) + " && nulib2 -aer " + quoted(archive) +
                    " HELLO#ff2000 Dir >/dev/null 2>&1"),
              0);
    const std::string listed = dir.file("listed.txt");
    ASSERT_EQ(shell("nulib2 -v " + quoted(archive) + " > " + quoted(listed)), 0);
    const std::string listing = readFile(listed);
    for (const char* line :
         {"HELLO ", "SYS  $2000", "Dir:Forked ", "S16+ $DB07", "Dir:Plain ", "TXT  $1234"})
        EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;
}

// Every ProDOS image of the shared data, copied off through the NAPS view and copied back into
// a blank writable volume, gives the same files, types, aux types and resource forks.
TEST(TypesSurviveCopy, SharedImagesCopiedOutAndBackThroughNapsNames) {
    PELLIX_REQUIRE_FUSE();
    PELLIX_REQUIRE_TESTDATA();
    int images = 0;
    for (const testsupport::Json* entry : testsupport::manifestEntries("fs", "prodos")) {
        const std::string& image = (*entry)["image"].asString();
        if (!(*entry)["expect_open"].asBool())
            continue;
        SCOPED_TRACE(image);
        TempDir dir;
        Mount::Options naps;
        naps.args = {"-d", "-o", "naps"};
        Mount from("pellix", testDataPath(image), naps);
        ASSERT_TRUE(from.mounted()) << from.stderrText();
        const std::string tree = dir.file("tree");
        ASSERT_EQ(shell("cp -r " + quoted(from.path()) + " " + quoted(tree)), 0);
        EXPECT_EQ(from.unmount(), 0);

        // And the plain way: cp -a keeps the types in the "user." names on the host.
        Mount plain("pellix", testDataPath(image));
        ASSERT_TRUE(plain.mounted()) << plain.stderrText();
        const std::string attributes = dir.file("attributes");
        ASSERT_EQ(shell("cp -a " + quoted(plain.path()) + " " + quoted(attributes)), 0);
        EXPECT_EQ(plain.unmount(), 0);

        // Both copied back into blank writable volumes.
        Mount::Options w;
        w.args = {"-d", "-w"};
        const std::string blank = dir.file("blank.po");
        const std::string blankToo = dir.file("blank-too.po");
        for (const auto& [from, to] : {std::pair{tree, blank}, std::pair{attributes, blankToo}}) {
            Tools::ProDOSBuilder("Blank", 1600).write(to);
            Mount into("pellix", to, w);
            ASSERT_TRUE(into.mounted()) << into.stderrText();
            const char* how = to == blank ? "cp -r " : "cp -a ";
            ASSERT_EQ(shell(how + quoted(from) + "/. " + quoted(into.path())), 0)
                << into.stderrText();
            EXPECT_EQ(into.unmount(), 0) << into.stderrText();
            checkVolume(to);
        }
        Mount viaAttributes("pellix", blankToo);
        ASSERT_TRUE(viaAttributes.mounted()) << viaAttributes.stderrText();
        Mount back("pellix", blank);
        ASSERT_TRUE(back.mounted()) << back.stderrText();
        Mount forks("pellix", blank, naps);
        ASSERT_TRUE(forks.mounted()) << forks.stderrText();
        for (const testsupport::Json& f : (*entry)["files"].items()) {
            if (f["storage"].asInt() == 13)
                continue;
            const std::string& path = f["path"].asString();
            SCOPED_TRACE(path);
            const unsigned aux = static_cast<unsigned>(f["aux"].asHex());
            const std::string auxBytes = {static_cast<char>(aux & 0xFF),
                                          static_cast<char>(aux >> 8)};
            for (const Mount* m : {&back, &viaAttributes}) {
                const std::string copy = m->file(path);
                EXPECT_EQ(testsupport::sha256Hex(readFile(copy)), f["sha256"].asString());
                EXPECT_EQ(attribute(copy, "prodos.FileType"),
                          std::string(1, static_cast<char>(f["type"].asHex())));
                EXPECT_EQ(attribute(copy, "prodos.AuxType"), auxBytes);
            }
            if (f.has("rsrc_sha256")) {
                // Read as the NAPS view shows it: a fork may be larger than an attribute can be.
                char suffix[16];
                std::snprintf(suffix, sizeof suffix, "#%02x%04xr",
                              static_cast<unsigned>(f["type"].asHex()), aux);
                EXPECT_EQ(testsupport::sha256Hex(readFile(forks.file(path + suffix))),
                          f["rsrc_sha256"].asString());
            }
        }
        EXPECT_EQ(back.unmount(), 0);
        EXPECT_EQ(forks.unmount(), 0);
        EXPECT_EQ(viaAttributes.unmount(), 0);
        ++images;
    }
    EXPECT_GT(images, 0);
}
