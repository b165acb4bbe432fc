// pellix -o naps: the NAPS view of a writable mount, changed through its names (types and
// resource forks in the names), copies of read-only NAPS trees made back into writable mounts,
// each checked through a read-only mount of the image and pellix --check; and a read-only view
// of an image that changes under it.

#include "PellixVolume.h"
#include "support/FsProbe.h"
#include "support/Mount.h"
#include "support/Sha256.h"
#include "support/TestData.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

Mount::Options withArgs(std::vector<std::string> args) {
    Mount::Options o;
    o.args = std::move(args);
    return o;
}

// Writes `data` to `path` as a new file (O_CREAT | O_EXCL) of `mode`; 0, or the errno of the
// first call that failed.
int create(const std::string& path, const std::string& data, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0)
        return errno;
    int error = 0;
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        error = errno ? errno : EIO;
    if (::close(fd) != 0 && !error)
        error = errno;
    return error;
}

// The contents of `path`, or "(errno N)".
std::string contents(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "(errno " + std::to_string(errno) + ")";
    std::string out;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return n < 0 ? "(read errno " + std::to_string(errno) + ")" : out;
}

int statError(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// The names of a directory, sorted.
std::vector<std::string> names(const std::string& path) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return {"(errno " + std::to_string(errno) + ")"};
    while (const dirent* e = ::readdir(dir))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            out.push_back(e->d_name);
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

// A name the kernel held may go only once the daemon's note reaches it: waits, boundedly,
// until `path` is not found.
int goneError(const std::string& path) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int error = statError(path);
    while (error == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        error = statError(path);
    }
    return error;
}

std::string xattr(const std::string& path, const char* name) {
    char value[64];
    const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? "(errno " + std::to_string(errno) + ")"
                 : std::string(value, static_cast<size_t>(n));
}

// Every file and directory under `root`: relative path, then the mode's permission bits, and
// the contents' digest for files.
std::map<std::string, std::string> snapshot(const std::string& root,
                                            const std::string& relative = "") {
    std::map<std::string, std::string> out;
    for (const std::string& name : names(root + "/" + relative)) {
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        const std::string path = root + "/" + rel;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            out[rel] = "(errno " + std::to_string(errno) + ")";
            continue;
        }
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        if (S_ISDIR(st.st_mode)) {
            out[rel + "/"] = "dir";
            out.merge(snapshot(root, rel));
        } else {
            out[rel] = std::string(mode) + " " + sha256Hex(contents(path));
        }
    }
    return out;
}

// A copy of the tree `from` as `to` whose files are made in the reverse order of their names,
// so that cp, which copies in the order of the files' numbers, meets a resource fork before
// its data half.
void copyReversed(const std::string& from, const std::string& to) {
    ASSERT_EQ(::mkdir(to.c_str(), 0755), 0);
    std::vector<std::string> entries = names(from);
    std::reverse(entries.begin(), entries.end());
    for (const std::string& name : entries) {
        struct stat st;
        ASSERT_EQ(::lstat((from + "/" + name).c_str(), &st), 0);
        if (S_ISDIR(st.st_mode)) {
            copyReversed(from + "/" + name, to + "/" + name);
            continue;
        }
        ASSERT_EQ(create(to + "/" + name, contents(from + "/" + name), st.st_mode & 0777), 0);
    }
}

} // namespace

// One writable NAPS mount changed step by step through its names, as a user at a shell would:
// each step's names, contents and types are checked on the mount, and at the end the image
// is checked and read back through a read-only mount.
TEST(PellixNapsView, ChangesThroughTheNamesOfTheView) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("naps.po");
    {
        Tools::ProDOSBuilder b("Naps", 1600);
        auto& locked = b.addFile("Locked", "locked\r");
        locked.fileType = 0x04;
        locked.access = 0x01; // read only: not written, renamed or destroyed
        b.write(image);
    }
    const std::string fork(70000, 'R'); // more than one attribute can carry
    {
        // The kernel keeps names far longer than a wait below lasts: a name that goes, goes
        // because the daemon said so.
        Mount m("pellix", image, withArgs({"-d", "-o", "rw,naps", "-o", "timeout=600"}));
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        const auto at = [&](const std::string& relative) { return m.file(relative); };

        // Both halves of a new file, in either order, through their own names.
        ASSERT_EQ(create(at("HELLO#ff2000"), "hello"), 0);
        ASSERT_EQ(create(at("HELLO#ff2000r"), fork), 0);
        ASSERT_EQ(create(at("Rsrc#b3db07r"), "rsrc first"), 0);
        EXPECT_EQ(names(m.path()), (std::vector<std::string>{"HELLO#ff2000", "HELLO#ff2000r",
                                                             "Locked#040000", "Rsrc#b3db07r"}));
        ASSERT_EQ(create(at("Rsrc#b3db07"), "data second"), 0);
        EXPECT_EQ(contents(at("HELLO#ff2000")), "hello");
        EXPECT_EQ(contents(at("HELLO#ff2000r")), fork);
        EXPECT_EQ(contents(at("Rsrc#b3db07")), "data second");
        EXPECT_EQ(contents(at("Rsrc#b3db07r")), "rsrc first");
        EXPECT_EQ(xattr(at("HELLO#ff2000"), "prodos.FileType"), "\xFF");
        EXPECT_EQ(xattr(at("HELLO#ff2000"), "prodos.AuxType"), std::string("\x00\x20", 2));

        // A name without a suffix is type $06 aux $0000, and found again by that name; a fork
        // made for an existing file makes it an extended one.
        ASSERT_EQ(shell("printf plain > " + quoted(at("Plain"))), 0);
        EXPECT_EQ(contents(at("Plain")), "plain");
        EXPECT_EQ(contents(at("Plain#060000")), "plain");
        EXPECT_EQ(contents(at("plain#060000")), "plain"); // any case of the ProDOS name
        ASSERT_EQ(create(at("Plain#060000r"), "added"), 0);
        EXPECT_EQ(contents(at("Plain#060000r")), "added");
        // The fork's name truncates the fork, and only it.
        ASSERT_EQ(::truncate(at("Plain#060000r").c_str(), 3), 0);
        EXPECT_EQ(contents(at("Plain#060000r")), "add");
        EXPECT_EQ(contents(at("Plain")), "plain");

        // Retyped by a rename: both halves go under the new suffix, the old names go.
        ASSERT_EQ(::rename(at("HELLO#ff2000").c_str(), at("HELLO#042000").c_str()), 0);
        EXPECT_EQ(goneError(at("HELLO#ff2000r")), ENOENT);
        EXPECT_EQ(statError(at("HELLO#ff2000")), ENOENT);
        EXPECT_EQ(contents(at("HELLO#042000r")), fork);
        EXPECT_EQ(xattr(at("HELLO#042000"), "prodos.FileType"), "\x04");

        // Renamed into a directory, with a new name and aux type; the fork follows.
        ASSERT_EQ(::mkdir(at("Dir").c_str(), 0755), 0);
        ASSERT_EQ(::rename(at("HELLO#042000").c_str(), at("Dir/Bye#040001").c_str()), 0);
        EXPECT_EQ(goneError(at("HELLO#042000r")), ENOENT);
        EXPECT_EQ(names(at("Dir")), (std::vector<std::string>{"Bye#040001", "Bye#040001r"}));
        EXPECT_EQ(contents(at("Dir/Bye#040001")), "hello");
        EXPECT_EQ(contents(at("Dir/Bye#040001r")), fork);

        // Retyped by an attribute: the names the kernel knew go too.
        ASSERT_EQ(::setxattr(at("Dir/Bye#040001").c_str(), "user.prodos.FileType", "\xC8", 1, 0),
                  0);
        EXPECT_EQ(goneError(at("Dir/Bye#040001")), ENOENT);
        EXPECT_EQ(goneError(at("Dir/Bye#040001r")), ENOENT);
        EXPECT_EQ(names(at("Dir")), (std::vector<std::string>{"Bye#c80001", "Bye#c80001r"}));

        // rm of the fork's name removes only the fork; rm of the file's removes the file.
        ASSERT_EQ(::unlink(at("Dir/Bye#c80001r").c_str()), 0);
        EXPECT_EQ(names(at("Dir")), (std::vector<std::string>{"Bye#c80001"}));
        EXPECT_EQ(contents(at("Dir/Bye#c80001")), "hello");
        EXPECT_EQ(xattr(at("Dir/Bye#c80001"), "prodos.ResourceFork"),
                  "(errno " + std::to_string(ENODATA) + ")");
        ASSERT_EQ(::unlink(at("Plain#060000").c_str()), 0);
        EXPECT_EQ(goneError(at("Plain#060000r")), ENOENT);
        EXPECT_EQ(goneError(at("Plain")), ENOENT);

        // Refused, each with its errno and nothing changed.
        const auto before = snapshot(m.path());
        const struct {
            const char* what;
            std::function<int()> attempt;
            int error;
        } refused[] = {
            {"a name ProDOS cannot hold", [&] { return create(at("two words#040000"), "x"); },
             EINVAL},
            {"a name too long", [&] { return create(at("ABCDEFGHIJKLMNOP#040000"), "x"); },
             ENAMETOOLONG},
            {"a taken name under other types", [&] { return create(at("Rsrc#040000"), "x"); },
             EEXIST},
            {"a directory's name with a type", [&] { return create(at("Dir#040000"), "x"); },
             EEXIST},
            {"a second fork", [&] { return create(at("Rsrc#b3db07r"), "x"); }, EEXIST},
            {"a fork for a locked file", [&] { return create(at("Locked#040000r"), "x"); }, EACCES},
            {"writing a locked file",
             [&] { return openError(at("Locked#040000"), O_WRONLY | O_TRUNC); }, EACCES},
            {"a directory with a type",
             [&] { return ::mkdir(at("New#0f0000").c_str(), 0755) ? errno : 0; }, EINVAL},
            {"a directory renamed with a type",
             [&] { return ::rename(at("Dir").c_str(), at("Dir#0f0000").c_str()) ? errno : 0; },
             EINVAL},
            {"a fork renamed alone",
             [&] {
                 return ::rename(at("Rsrc#b3db07r").c_str(), at("Other#b3db07r").c_str()) ? errno
                                                                                          : 0;
             },
             EINVAL},
            {"a rename over the name of a file of other types",
             [&] {
                 return ::rename(at("Dir/Bye#c80001").c_str(), at("Rsrc#c80001").c_str()) ? errno
                                                                                          : 0;
             },
             EEXIST},
            {"rm under other types",
             [&] { return ::unlink(at("Rsrc#040000").c_str()) ? errno : 0; }, ENOENT},
        };
        for (const auto& r : refused) {
            SCOPED_TRACE(r.what);
            EXPECT_EQ(r.attempt(), r.error);
        }
        EXPECT_EQ(snapshot(m.path()), before);
        EXPECT_EQ(m.unmount(), 0) << m.stderrText();
    }
    checkVolume(image);
    Mount ro("pellix", image, withArgs({"-d", "-o", "naps"}));
    ASSERT_TRUE(ro.mounted()) << ro.stderrText();
    EXPECT_EQ(names(ro.path()),
              (std::vector<std::string>{"Dir", "Locked#040000", "Rsrc#b3db07", "Rsrc#b3db07r"}));
    EXPECT_EQ(contents(ro.file("Dir/Bye#c80001")), "hello");
    EXPECT_EQ(contents(ro.file("Rsrc#b3db07")), "data second");
    EXPECT_EQ(contents(ro.file("Rsrc#b3db07r")), "rsrc first");
}

// A rename to a name with other types: the file is found under the new name with the new
// types at once and after an unmount, wherever it went and whatever it replaced, with the
// volume sound each time.
TEST(PellixNapsView, RenamesGiveTheTypesOfTheNewName) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("retype.po");
    {
        Tools::ProDOSBuilder b("Retype", 1600);
        b.addFile("A", "alpha").fileType = 0x04;
        Tools::ProDOSFile& forked = b.addFile("Forked", "data");
        forked.fileType = 0xB3;
        forked.auxType = 0xDB07;
        forked.resource = std::vector<uint8_t>(3000, 'R');
        b.addFile("Old", "old").fileType = 0x06;
        b.addDirectory("Dir");
        b.write(image);
    }
    const struct {
        const char *from, *to, *contents, *fileType;
    } renames[] = {
        {"A#040000", "A#060000", "alpha", "\x06"},
        {"A#060000", "B#ff2000", "alpha", "\xFF"},
        {"Forked#b3db07", "Dir/Forked#c80001", "data", "\xC8"}, // the fork follows
        {"B#ff2000", "Old#060000", "alpha", "\x06"},            // replaces Old
        {"Old#060000", "Dir/Back#040042", "alpha", "\x04"},
    };
    {
        Mount m("pellix", image, withArgs({"-d", "-o", "rw,naps"}));
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        for (const auto& r : renames) {
            SCOPED_TRACE(std::string(r.from) + " -> " + r.to);
            ASSERT_EQ(::rename(m.file(r.from).c_str(), m.file(r.to).c_str()), 0) << errno;
            EXPECT_EQ(goneError(m.file(r.from)), ENOENT);
            EXPECT_EQ(contents(m.file(r.to)), r.contents);
            EXPECT_EQ(xattr(m.file(r.to), "prodos.FileType"), r.fileType);
        }
        EXPECT_EQ(names(m.path()), (std::vector<std::string>{"Dir"}));
        EXPECT_EQ(names(m.file("Dir")),
                  (std::vector<std::string>{"Back#040042", "Forked#c80001", "Forked#c80001r"}));
        EXPECT_EQ(m.unmount(), 0) << m.stderrText();
    }
    checkVolume(image);
    Mount ro("pellix", image, withArgs({"-d", "-o", "naps"}));
    ASSERT_TRUE(ro.mounted()) << ro.stderrText();
    EXPECT_EQ(names(ro.file("Dir")),
              (std::vector<std::string>{"Back#040042", "Forked#c80001", "Forked#c80001r"}));
    EXPECT_EQ(contents(ro.file("Dir/Back#040042")), "alpha");
    EXPECT_EQ(contents(ro.file("Dir/Forked#c80001r")), std::string(3000, 'R'));
}

// A file created with a mode without write bits is written through the descriptor that made
// it and locked for the opens after; the other half of a forked file made so comes to it all
// the same, whichever half comes first, and the half made last gives the file its mode.
TEST(PellixNapsView, HalvesOfAFileMadeReadOnlyBothArrive) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("modes.po");
    Tools::ProDOSBuilder("Modes", 1600).write(image);
    const struct {
        const char* name;
        bool forkFirst;
        mode_t first, second;
        bool locked;
    } cases[] = {
        {"A", false, 0444, 0444, true},  {"B", true, 0444, 0444, true},
        {"C", false, 0444, 0644, false}, {"D", true, 0644, 0444, true},
        {"E", true, 0444, 0644, false},
    };
    for (const char* view : {"naps", "plain"}) {
        SCOPED_TRACE(view);
        Mount m("pellix", image,
                withArgs(view[0] == 'n' ? std::vector<std::string>{"-d", "-w", "-o", "naps"}
                                        : std::vector<std::string>{"-d", "-w"}));
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        ASSERT_EQ(::mkdir(m.file(view).c_str(), 0755), 0);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string base = m.file(std::string(view) + "/" + c.name + "#b3db07");
            const std::string data = base, rsrc = base + "r";
            if (c.forkFirst) {
                ASSERT_EQ(create(rsrc, "fork", c.first), 0);
                ASSERT_EQ(create(data, "data", c.second), 0);
            } else {
                ASSERT_EQ(create(data, "data", c.first), 0);
                ASSERT_EQ(create(rsrc, "fork", c.second), 0);
            }
            EXPECT_EQ(contents(data), "data");
            EXPECT_EQ(contents(rsrc), "fork");
            struct stat st;
            ASSERT_EQ(::stat(data.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, c.locked ? 0444u : 0644u);
            EXPECT_EQ(openError(data, O_WRONLY), c.locked ? EACCES : 0);
        }
        EXPECT_EQ(m.unmount(), 0) << m.stderrText();
        checkVolume(image);
    }
}

// Every ProDOS image of the shared data, copied off through a read-only NAPS view (files come
// out r--r--r--) and copied with cp -r and cp -a into blank writable NAPS mounts, reads back
// through a read-only NAPS view as the tree: the same names (so types, aux types and forks),
// contents and modes (locked files).
// A file made from its fork half whose fork is then removed is a plain file: listed under a name
// that opens, so that removing its directory works.
TEST(PellixNapsView, AFileMadeFromItsForkKeepsANameThatOpensWhenTheForkGoes) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("naps.po");
    Tools::ProDOSBuilder("Naps", 280).write(image);
    Mount m("pellix", image, withArgs({"-d", "-w", "-o", "naps"}));
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    ASSERT_EQ(::mkdir(m.file("Dir").c_str(), 0755), 0);
    ASSERT_EQ(create(m.file("Dir/F#060000r"), "fork"), 0);
    ASSERT_EQ(::unlink(m.file("Dir/F#060000r").c_str()), 0);
    int error = 0;
    const std::vector<std::string> names = entryNames(readDirectory(m.file("Dir"), 4096, &error));
    ASSERT_EQ(names, std::vector<std::string>{"F#060000"});
    EXPECT_EQ(readFile(m.file("Dir/F#060000")), "");
    EXPECT_EQ(shell("rm -r " + quoted(m.file("Dir"))), 0);
    EXPECT_EQ(m.unmount(), 0) << m.stderrText();
    checkVolume(image);
}

TEST(PellixNapsView, SharedImagesCopiedBackIntoAWritableView) {
    PELLIX_REQUIRE_FUSE();
    PELLIX_REQUIRE_TESTDATA();
    int images = 0;
    for (const Json* entry : manifestEntries("fs", "prodos")) {
        if (!(*entry)["expect_open"].asBool())
            continue;
        const std::string& name = (*entry)["image"].asString();
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string tree = dir.file("tree");
        {
            Mount from("pellix", testDataPath(name), withArgs({"-d", "-o", "naps"}));
            ASSERT_TRUE(from.mounted()) << from.stderrText();
            ASSERT_EQ(shell("cp -r " + quoted(from.path()) + " " + quoted(tree)), 0);
        }
        const std::string reversed = dir.file("reversed");
        copyReversed(tree, reversed);
        const auto expected = snapshot(tree);
        ASSERT_EQ(snapshot(reversed), expected);
        for (const auto& [how, source] : {std::pair{"cp -r ", tree}, std::pair{"cp -a ", tree},
                                          std::pair{"cp -r ", reversed}}) {
            SCOPED_TRACE(how + source);
            const std::string blank = dir.file("blank.po");
            Tools::ProDOSBuilder("Blank", 4800).write(blank);
            {
                Mount into("pellix", blank, withArgs({"-d", "-w", "-o", "naps"}));
                ASSERT_TRUE(into.mounted()) << into.stderrText();
                ASSERT_EQ(shell(how + quoted(source) + "/. " + quoted(into.path())), 0)
                    << into.stderrText();
                // A writable mount shows the locks as modes.
                EXPECT_EQ(snapshot(into.path()), expected);
                EXPECT_EQ(into.unmount(), 0) << into.stderrText();
            }
            checkVolume(blank);
            Mount back("pellix", blank, withArgs({"-d", "-o", "naps"}));
            ASSERT_TRUE(back.mounted()) << back.stderrText();
            EXPECT_EQ(snapshot(back.path()), expected);
        }
        ++images;
    }
    EXPECT_GT(images, 0);
}

// The view shows what the image holds now, not what it held when the view first listed it.
TEST(PellixNapsView, AReadOnlyViewShowsANewCopyOfTheImage) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("changing.po");
    auto volumeWith = [&](const char* name, unsigned type, const std::string& data) {
        Tools::ProDOSBuilder b("Changing", 280);
        b.addFile(name, data).fileType = type;
        b.write(image);
    };
    volumeWith("Before", 0x04, "old\r");
    Mount m("pellix", image, withArgs({"-d", "-o", "naps", "-o", "timeout=1"}));
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    EXPECT_EQ(names(m.path()), std::vector<std::string>{"Before#040000"});
    EXPECT_EQ(contents(m.file("Before#040000")), "old\r");

    volumeWith("After", 0xFF, "new, longer\r");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (names(m.path()) != std::vector<std::string>{"After#ff0000"} &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(names(m.path()), std::vector<std::string>{"After#ff0000"});
    EXPECT_EQ(contents(m.file("After#ff0000")), "new, longer\r");
}
