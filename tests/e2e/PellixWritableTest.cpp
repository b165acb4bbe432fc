// pellix -w: real writable mounts changed by the tools a user runs, then read back through a
// read-only mount of the same image and checked with pellix --check.

#include "Device/BlockDevice.h"
#include "Device/DiskCopy42Image.h"
#include "Endian/Endian.h"
#include "PellixVolume.h"
#include "support/Containers.h"
#include "support/FsProbe.h"
#include "support/LoopDevice.h"
#include "support/Mount.h"
#include "support/TestData.h"
#include "tools/lib/ProDOSBuilder.h"
#include "tools/lib/WozBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <utime.h>
#include <vector>

using namespace testsupport;
using pellixtest::pattern;
using pellixtest::text;

namespace {

constexpr unsigned kFloppyBlocks = 1600;  // 800 KiB
constexpr unsigned kLargeBlocks = 65535;  // 32 MiB, the largest ProDOS volume
constexpr size_t kLargestFile = 0xFFFFFF; // 16 MiB - 1

void makeBlank(const std::string& path, unsigned blocks) {
    Tools::ProDOSBuilder("Blank", blocks).write(path);
}

Mount::Options writable() {
    Mount::Options o;
    o.args = {"-d", "-w"};
    return o;
}

// A host tree of nested directories with files at each size where the ProDOS storage changes,
// dates on the minute (ProDOS keeps minutes) and names ProDOS can hold.
struct HostTree {
    std::vector<std::pair<std::string, size_t>> files; // relative path, size
    std::vector<std::string> directories;
};

HostTree makeTree(const std::string& root, bool large) {
    HostTree tree;
    const std::vector<size_t> sizes = {0, 1, 511, 512, 513, 4096, 131071, 131072, 131073, 200000};
    const unsigned dirs = large ? 8 : 3;
    const unsigned perDir = large ? 40 : 12;
    unsigned seed = 1;
    for (unsigned d = 0; d < dirs; ++d) {
        std::string dir = "Dir" + std::to_string(d);
        if (d % 3 == 2)
            dir = "Dir" + std::to_string(d - 1) + "/Inner" + std::to_string(d);
        tree.directories.push_back(dir);
        ::mkdir((root + "/" + dir).c_str(), 0755);
        for (unsigned f = 0; f < perDir; ++f) {
            // Small files mostly: a few hundred of them, with each size class somewhere.
            // On the floppy, the sizes past 4 KiB only in the first directory: they fill it.
            const size_t size =
                f < sizes.size() && (large || (sizes[f] < 140000 && (d == 0 || sizes[f] <= 4096)))
                    ? sizes[f]
                    : (f * 977 + d * 131) % 3000;
            const std::string name = dir + "/F" + std::to_string(f) + (f % 2 ? ".Txt" : "");
            writeFile(root + "/" + name, text(pattern(size, seed++)));
            tree.files.push_back({name, size});
        }
    }
    if (large) {
        writeFile(root + "/Largest", text(pattern(kLargestFile, 99)));
        tree.files.push_back({"Largest", kLargestFile});
    }
    // Dates: every file and directory a minute apart, in the past.
    time_t when = 1500000000 - 1500000000 % 60;
    for (const auto& [name, size] : tree.files) {
        const struct utimbuf times = {when, when};
        ::utime((root + "/" + name).c_str(), &times);
        when -= 60;
    }
    for (auto it = tree.directories.rbegin(); it != tree.directories.rend(); ++it) {
        const struct utimbuf times = {when, when};
        ::utime((root + "/" + *it).c_str(), &times);
        when -= 60;
    }
    return tree;
}

std::string attribute(const std::string& path, const char* name) {
    char value[64];
    const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? "errno " + std::to_string(errno) : std::string(value, static_cast<size_t>(n));
}

ssize_t attributeSize(const std::string& path, const char* name) {
    return ::getxattr(path.c_str(), name, nullptr, 0);
}

time_t mtime(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// Every file of the tree reads back as it was written, with its name, date and type $06.
void expectTree(const std::string& host, const std::string& mounted, const HostTree& tree,
                bool dates) {
    for (const auto& [name, size] : tree.files) {
        SCOPED_TRACE(name);
        const std::string copy = mounted + "/" + name;
        ASSERT_EQ(readFile(copy), readFile(host + "/" + name));
        if (dates) {
            EXPECT_EQ(mtime(copy), mtime(host + "/" + name));
        }
        EXPECT_EQ(attribute(copy, "prodos.FileType"), std::string(1, '\x06'));
        EXPECT_EQ(attribute(copy, "prodos.AuxType"), std::string(2, '\0'));
    }
    for (const std::string& dir : tree.directories) {
        struct stat st;
        ASSERT_EQ(::stat((mounted + "/" + dir).c_str(), &st), 0) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    }
}

// ---------------------------------------------------------------------------------------------

struct CopyCase {
    const char* tool;
    unsigned blocks;
    bool dates; // the tool keeps them
};

class PellixWritableCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(PellixWritableCopy, HostTreeCopiedInReadsBackAfterRemount) {
    PELLIX_REQUIRE_FUSE();
    const CopyCase c = GetParam();
    TempDir dir;
    const std::string host = dir.file("host");
    ::mkdir(host.c_str(), 0755);
    const HostTree tree = makeTree(host, c.blocks == kLargeBlocks);
    const std::string image = dir.file("blank.po");
    makeBlank(image, c.blocks);
    {
        Mount m("pellix", image, writable());
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        std::string command;
        if (std::string(c.tool) == "cp -a")
            command = "cp -a " + quoted(host) + "/. " + quoted(m.path());
        else if (std::string(c.tool) == "rsync -a")
            // rsync writes a temporary ".NAME.xxxxxx" and renames it, and ProDOS names cannot
            // start with '.': in place it writes the names it was given.
            command = "rsync -a --inplace " + quoted(host) + "/ " + quoted(m.path());
        else
            // tar writes a record (10 KiB) at a time, and each write of the engine costs in
            // proportion to the file's index: for the 16 MiB file the writes are made 128 KiB
            // long, as cp makes them, or the sanitizer build takes minutes.
            command = "tar -C " + quoted(host) + " -cf - . | tar -C " + quoted(m.path()) +
                      (c.blocks == kLargeBlocks ? " -b 256" : "") + " --no-same-owner -xf -";
        ASSERT_EQ(shell(command), 0) << command;
        EXPECT_EQ(m.unmount(), 0) << m.stderrText();
    }
    checkVolume(image);
    Mount m("pellix", image);
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    expectTree(host, m.path(), tree, c.dates);
    EXPECT_EQ(m.unmount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Tools, PellixWritableCopy,
                         ::testing::Values(CopyCase{"cp -a", kFloppyBlocks, true},
                                           CopyCase{"rsync -a", kFloppyBlocks, true},
                                           CopyCase{"tar x", kFloppyBlocks, true},
                                           CopyCase{"cp -a", kLargeBlocks, true},
                                           CopyCase{"rsync -a", kLargeBlocks, true},
                                           CopyCase{"tar x", kLargeBlocks, true}),
                         [](const auto& info) {
                             std::string name = info.param.tool;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name + (info.param.blocks == kLargeBlocks ? "_32M" : "_800K");
                         });

// ---------------------------------------------------------------------------------------------

// A writable mount of a small volume holding a few files, for the changes below.
class PellixWritable : public ::testing::Test {
protected:
    void SetUp() override {
        PELLIX_REQUIRE_FUSE();
        image = dir.file("disk.po");
        Tools::ProDOSBuilder b("Work", kFloppyBlocks);
        b.addFile("Hello", "Hello, world\r");
        for (const char* name : {"Over", "Stamp", "Typed", "Locked", "Mover"})
            b.addFile(name, pattern(100, 6));
        b.addFile("Data", pattern(3000, 7));
        b.addFile("Docs/Note", "note\r").fileType = 0x04;
        b.addFile("Docs/Sub/Deep", "deep\r");
        b.addDirectory("Empty");
        Tools::ProDOSFile& forked = b.addFile("Forked", "data\r");
        forked.resource = pattern(700, 8);
        b.write(image);
        mount = std::make_unique<Mount>("pellix", image, writable());
        ASSERT_TRUE(mount->mounted()) << mount->stderrText();
    }
    void TearDown() override {
        if (mount && mount->mounted()) {
            EXPECT_EQ(mount->unmount(), 0) << mount->stderrText();
        }
        if (!image.empty() && fuseAvailable())
            checkVolume(image);
    }
    std::string at(const std::string& p) const { return mount->file(p); }

    TempDir dir;
    std::string image;
    std::unique_ptr<Mount> mount;
};

ino_t inode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether `condition` holds within a bound generous for a busy machine, asked again every few
// milliseconds.
bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Each change through the ordinary tools, checked on the mount and again after a remount.
TEST_F(PellixWritable, ChangesShowOnTheMountAndAfterARemount) {
    struct Change {
        const char* what;
        std::function<void()> act;
        std::function<void(const std::string& root)> expect;
    };
    const std::string data = text(pattern(3000, 7));
    const ino_t moverInode = inode(at("Mover"));
    const ino_t subInode = inode(at("Docs/Sub"));
    const std::vector<Change> changes = {
        {"overwrite", [&] { writeFile(at("Over"), "Bye\r"); },
         [](const std::string& r) { EXPECT_EQ(readFile(r + "/Over"), "Bye\r"); }},
        {"append", [&] { ASSERT_EQ(shell("printf more >> " + quoted(at("Data"))), 0); },
         [&](const std::string& r) { EXPECT_EQ(readFile(r + "/Data"), data + "more"); }},
        {"truncate shorter and longer",
         [&] {
             ASSERT_EQ(::truncate(at("Forked").c_str(), 2), 0);
             ASSERT_EQ(::truncate(at("Forked").c_str(), 600), 0);
         },
         [](const std::string& r) {
             EXPECT_EQ(readFile(r + "/Forked"), "da" + std::string(598, '\0'));
             EXPECT_EQ(attributeSize(r + "/Forked", "prodos.ResourceFork"), 700)
                 << "the resource fork stays as it was";
         }},
        {"rename within a directory",
         [&] { ASSERT_EQ(::rename(at("Docs/Note").c_str(), at("Docs/Memo").c_str()), 0); },
         [](const std::string& r) {
             EXPECT_EQ(readFile(r + "/Docs/Memo"), "note\r");
             EXPECT_FALSE(exists(r + "/Docs/Note"));
         }},
        {"rename a file across directories, keeping its inode",
         [&] {
             ASSERT_EQ(::rename(at("Mover").c_str(), at("Docs/Mover").c_str()), 0);
             EXPECT_EQ(inode(at("Docs/Mover")), moverInode);
             EXPECT_EQ(readFile(at("Docs/Mover")), text(pattern(100, 6)));
         },
         [](const std::string& r) {
             EXPECT_EQ(readFile(r + "/Docs/Mover"), text(pattern(100, 6)));
             EXPECT_FALSE(exists(r + "/Mover"));
         }},
        {"rename a directory across directories",
         [&] {
             ASSERT_EQ(::rename(at("Docs/Sub").c_str(), at("Sub2").c_str()), 0);
             EXPECT_EQ(inode(at("Sub2")), subInode);
             EXPECT_EQ(readFile(at("Sub2/Deep")), "deep\r");
         },
         [](const std::string& r) {
             EXPECT_EQ(readFile(r + "/Sub2/Deep"), "deep\r");
             EXPECT_FALSE(exists(r + "/Docs/Sub"));
         }},
        {"replace by rename",
         [&] {
             writeFile(at("New"), "new\r");
             ASSERT_EQ(::rename(at("New").c_str(), at("Hello").c_str()), 0);
         },
         [](const std::string& r) {
             EXPECT_EQ(readFile(r + "/Hello"), "new\r");
             EXPECT_FALSE(exists(r + "/New"));
         }},
        {"delete a file and an empty directory",
         [&] {
             writeFile(at("Empty/Gone"), "gone");
             ASSERT_EQ(::unlink(at("Empty/Gone").c_str()), 0);
             ASSERT_EQ(::rmdir(at("Empty").c_str()), 0);
             ASSERT_EQ(::mkdir(at("Made").c_str(), 0755), 0);
         },
         [](const std::string& r) {
             EXPECT_FALSE(exists(r + "/Empty"));
             struct stat st;
             ASSERT_EQ(::stat((r + "/Made").c_str(), &st), 0);
             EXPECT_TRUE(S_ISDIR(st.st_mode));
         }},
        {"a removed file's number is not given to the next file in its slot",
         [&] {
             writeFile(at("Docs/Slot"), "one");
             const ino_t removed = inode(at("Docs/Slot"));
             const int held = ::open(at("Docs/Slot").c_str(), O_RDONLY);
             ASSERT_GE(held, 0);
             ASSERT_EQ(::unlink(at("Docs/Slot").c_str()), 0);
             writeFile(at("Docs/Next"), "two");
             EXPECT_NE(inode(at("Docs/Next")), removed);
             ::close(held);
         },
         [](const std::string& r) { EXPECT_EQ(readFile(r + "/Docs/Next"), "two"); }},
        {"chmod a-w locks",
         [&] {
             ASSERT_EQ(shell("chmod a-w " + quoted(at("Locked"))), 0);
             EXPECT_EQ(::open(at("Locked").c_str(), O_WRONLY), -1);
             EXPECT_EQ(errno, EACCES);
         },
         [](const std::string& r) {
             struct stat st;
             ASSERT_EQ(::stat((r + "/Locked").c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 0222, 0u);
         }},
        {"touch -d",
         [&] { ASSERT_EQ(shell("touch -d '2001-02-03 04:05' " + quoted(at("Stamp"))), 0); },
         [](const std::string& r) {
             EXPECT_EQ(mtime(r + "/Stamp"), pellixtest::unixTime(2001, 2, 3, 4, 5));
         }},
        {"setfattr of the types",
         [&] {
             ASSERT_EQ(shell("setfattr -n user.prodos.FileType -v 0xff " + quoted(at("Typed"))), 0);
             ASSERT_EQ(shell("setfattr -n prodos.AuxType -v 0x0020 " + quoted(at("Typed"))), 0);
         },
         [](const std::string& r) {
             EXPECT_EQ(attribute(r + "/Typed", "prodos.FileType"), "\xff");
             EXPECT_EQ(attribute(r + "/Typed", "prodos.AuxType"), std::string("\x00\x20", 2));
         }},
        {"setfattr of the resource fork and the Finder information",
         [&] {
             ASSERT_EQ(::setxattr(at("Sub2/Deep").c_str(), "prodos.ResourceFork", "fork", 4, 0), 0);
             const std::string finder = "TEXTttxt" + std::string(24, '\x05');
             ASSERT_EQ(::setxattr(at("Sub2/Deep").c_str(), "com.apple.FinderInfo", finder.data(),
                                  finder.size(), XATTR_REPLACE),
                       0);
         },
         [](const std::string& r) {
             EXPECT_EQ(attribute(r + "/Sub2/Deep", "prodos.ResourceFork"), "fork");
             EXPECT_EQ(attribute(r + "/Sub2/Deep", "com.apple.FinderInfo"),
                       "TEXTttxt" + std::string(24, '\x05'));
             EXPECT_EQ(readFile(r + "/Sub2/Deep"), "deep\r");
         }},
        {"a NAPS suffix gives the type, and the resource fork",
         [&] {
             writeFile(at("Made/Prog#ff2000"), "prog");
             writeFile(at("Made/Prog#FF2000r"), "res");
             EXPECT_EQ(readFile(at("Made/Prog#ff2000")), "prog");
             EXPECT_EQ(readFile(at("Made/Prog#ff2000r")), "res");
         },
         [](const std::string& r) {
             EXPECT_EQ(readFile(r + "/Made/Prog"), "prog");
             EXPECT_EQ(attribute(r + "/Made/Prog", "prodos.FileType"), "\xff");
             EXPECT_EQ(attribute(r + "/Made/Prog", "prodos.AuxType"), std::string("\x00\x20", 2));
             EXPECT_EQ(attribute(r + "/Made/Prog", "prodos.ResourceFork"), "res");
         }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        c.act();
        c.expect(mount->path());
    }
    ASSERT_EQ(mount->unmount(), 0) << mount->stderrText();
    checkVolume(image);
    Mount again("pellix", image);
    ASSERT_TRUE(again.mounted()) << again.stderrText();
    for (const Change& c : changes) {
        SCOPED_TRACE(std::string("after the remount: ") + c.what);
        c.expect(again.path());
    }
    EXPECT_EQ(again.unmount(), 0);
}

// What ProDOS cannot hold or do is refused with the errno a Linux user expects, and changes
// nothing.
TEST_F(PellixWritable, RefusalsGiveTheirErrnoAndChangeNothing) {
    auto createError = [&](const std::string& name) {
        const int fd = ::open(at(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            ::close(fd);
            return 0;
        }
        return errno;
    };
    auto result = [](int rc) { return rc == 0 ? 0 : errno; };
    const std::string longName(16, 'A');
    const struct {
        const char* what;
        std::function<int()> act;
        int error;
    } cases[] = {
        {"a name starting with a digit", [&] { return createError("1st"); }, EINVAL},
        {"a name starting with a period", [&] { return createError(".hidden"); }, EINVAL},
        {"a space", [&] { return createError("Two Words"); }, EINVAL},
        {"a '#' that is no suffix", [&] { return createError("A#12"); }, EINVAL},
        {"sixteen characters", [&] { return createError(longName); }, ENAMETOOLONG},
        {"a suffixed name too long", [&] { return createError(longName + "#062000"); },
         ENAMETOOLONG},
        {"a name taken, in another case", [&] { return createError("HELLO"); }, EEXIST},
        {"mkdir of a bad name", [&] { return result(::mkdir(at("a-b").c_str(), 0755)); }, EINVAL},
        {"rename to a bad name",
         [&] { return result(::rename(at("Hello").c_str(), at("no way").c_str())); }, EINVAL},
        {"rmdir of a full directory", [&] { return result(::rmdir(at("Docs").c_str())); },
         ENOTEMPTY},
        {"a directory below itself",
         [&] { return result(::rename(at("Docs").c_str(), at("Docs/Sub/Docs").c_str())); }, EINVAL},
        {"a hard link", [&] { return result(::link(at("Hello").c_str(), at("Link").c_str())); },
         EPERM},
        {"a symbolic link", [&] { return result(::symlink("Hello", at("Sym").c_str())); }, EPERM},
        {"a FIFO", [&] { return result(::mkfifo(at("Fifo").c_str(), 0644)); }, EPERM},
        {"another owner", [&] { return result(::chown(at("Hello").c_str(), 4321, -1)); }, EPERM},
        {"past 16 MiB - 1", [&] { return result(::truncate(at("Hello").c_str(), 0x1000000)); },
         EFBIG},
        {"a file type of two bytes",
         [&] { return result(::setxattr(at("Hello").c_str(), "prodos.FileType", "ab", 2, 0)); },
         EINVAL},
        {"an aux type of one byte",
         [&] { return result(::setxattr(at("Hello").c_str(), "prodos.AuxType", "a", 1, 0)); },
         EINVAL},
        {"Finder information of 31 bytes",
         [&] {
             const std::string v(31, 'x');
             return result(
                 ::setxattr(at("Hello").c_str(), "com.apple.FinderInfo", v.data(), v.size(), 0));
         },
         EINVAL},
        {"XATTR_CREATE of a type there is",
         [&] {
             return result(
                 ::setxattr(at("Hello").c_str(), "prodos.FileType", "\x04", 1, XATTR_CREATE));
         },
         EEXIST},
        {"XATTR_REPLACE of a fork there is not",
         [&] {
             return result(
                 ::setxattr(at("Hello").c_str(), "prodos.ResourceFork", "x", 1, XATTR_REPLACE));
         },
         ENODATA},
        {"XATTR_CREATE of a fork there is",
         [&] {
             return result(
                 ::setxattr(at("Forked").c_str(), "prodos.ResourceFork", "x", 1, XATTR_CREATE));
         },
         EEXIST},
        {"an attribute no file has",
         [&] { return result(::setxattr(at("Hello").c_str(), "user.other", "x", 1, 0)); }, ENOTSUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.act(), c.error) << std::strerror(c.error);
    }
    EXPECT_EQ(readFile(at("Hello")), "Hello, world\r");
    EXPECT_EQ(attribute(at("Hello"), "prodos.FileType"), "\x04"); // a text file, as built
    EXPECT_EQ(readFile(at("Docs/Sub/Deep")), "deep\r");
    EXPECT_EQ(attributeSize(at("Forked"), "prodos.ResourceFork"), 700);
    for (const char* gone : {"1st", "Link", "Sym", "Fifo", "no way", "a-b", "Two Words"})
        EXPECT_FALSE(exists(at(gone))) << gone;
}

// A tree copied with cp -a off a read-only mount and back into a writable one keeps what the
// read-only mount showed: a locked file stays locked and an unlocked one unlocked, an undated
// file stays undated, a dated one keeps its date.
TEST(PellixWritableCopy, CopiedOffAndBackKeepsLocksAndMissingDates) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string source = dir.file("source.po"), target = dir.file("target.po");
    Tools::ProDOSBuilder b("Source", 280);
    b.addFile("LOCKED", "locked\r").access = 0x21;
    b.addFile("OPEN", "open\r");
    Tools::ProDOSFile& undated = b.addFile("UNDATED", "undated\r");
    undated.created = undated.modified = Tools::ProDOSStamp{};
    b.write(source);
    makeBlank(target, 280);
    TempDir host;
    {
        Mount m("pellix", source);
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        ASSERT_EQ(shell("cp -a " + quoted(m.path()) + "/. " + quoted(host.path())), 0);
        struct stat st;
        ASSERT_EQ(::stat(m.file("OPEN").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        // Shown writable, and still not written: the mount is read-only.
        EXPECT_NE(::open(m.file("OPEN").c_str(), O_WRONLY), 0);
        EXPECT_EQ(errno, EROFS);
    }
    {
        Mount m("pellix", target, writable());
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        EXPECT_EQ(shell("cp -a " + quoted(host.path()) + "/. " + quoted(m.path())), 0);
        EXPECT_EQ(m.unmount(), 0) << m.stderrText();
    }
    checkVolume(target);
    Mount m("pellix", target);
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    const struct {
        const char* name;
        mode_t mode;
        bool dated;
    } expected[] = {{"LOCKED", 0444, true}, {"OPEN", 0644, true}, {"UNDATED", 0644, false}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        struct stat st;
        ASSERT_EQ(::stat(m.file(e.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, e.mode);
        if (e.dated)
            EXPECT_EQ(st.st_mtime, mtime(host.file(e.name)));
        else
            EXPECT_EQ(st.st_mtime, 0);
    }
}

// Random writes, cuts, mapped writes, renames and removals through the kernel, each checked
// against a model of what the files hold, then the same after a remount and a check of the
// volume: the kernel's page cache and the image never part ways.
TEST(PellixWritableModel, RandomOperationsMatchAModel) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("model.po");
    makeBlank(image, kFloppyBlocks);
    std::map<std::string, std::string> model;
    const unsigned seed = 2027;
    std::mt19937 random(seed);
    auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
    auto bytes = [&](size_t n) {
        std::string b(n, '\0');
        for (char& c : b)
            c = static_cast<char>('a' + below(26));
        return b;
    };
    auto place = [](std::string& content, size_t at, const std::string& data) {
        if (content.size() < at + data.size())
            content.resize(at + data.size(), '\0');
        content.replace(at, data.size(), data);
    };
    {
        Mount::Options o;
        o.args = {"-f", "-w"};
        Mount m("pellix", image, o);
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        for (unsigned step = 0; step < 400; ++step) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
            const std::string name = "F" + std::to_string(below(6));
            // Either letter case: the kernel must not take one name for a file another changed.
            const std::string path = m.file(below(2) ? name : "f" + name.substr(1));
            const bool exists = model.count(name) != 0;
            switch (below(6)) {
            case 0:
            case 1: {
                const size_t at = below(40000);
                const std::string data = bytes(1 + below(3000));
                const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
                ASSERT_GE(fd, 0) << std::strerror(errno);
                ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)),
                          static_cast<ssize_t>(data.size()));
                ::close(fd);
                place(model[name], at, data);
                break;
            }
            case 2:
                if (exists) {
                    const size_t size = below(50000);
                    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
                    model[name].resize(size, '\0');
                }
                break;
            case 3:
                if (exists && !model[name].empty()) {
                    std::string& content = model[name];
                    const size_t at = below(content.size());
                    const std::string data = bytes(1 + below(content.size() - at));
                    const int fd = ::open(path.c_str(), O_RDWR);
                    ASSERT_GE(fd, 0);
                    void* map =
                        ::mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                    ASSERT_NE(map, MAP_FAILED);
                    std::memcpy(static_cast<char*>(map) + at, data.data(), data.size());
                    EXPECT_EQ(::msync(map, content.size(), MS_SYNC), 0);
                    ::munmap(map, content.size());
                    ::close(fd);
                    place(content, at, data);
                }
                break;
            case 4:
                if (exists) {
                    const std::string to = "F" + std::to_string(below(6));
                    ASSERT_EQ(::rename(path.c_str(), m.file(to).c_str()), 0);
                    const std::string moved = model[name];
                    model.erase(name);
                    model[to] = moved;
                } else {
                    EXPECT_NE(::unlink(path.c_str()), 0);
                }
                break;
            default:
                if (exists && below(3) == 0) {
                    ASSERT_EQ(::unlink(path.c_str()), 0);
                    model.erase(name);
                } else if (exists) {
                    ASSERT_TRUE(readFile(path) == model[name]);
                }
            }
        }
        for (const auto& [name, content] : model)
            EXPECT_TRUE(readFile(m.file(name)) == content) << name;
        EXPECT_EQ(m.unmount(), 0) << m.stderrText();
    }
    checkVolume(image);
    Mount m("pellix", image);
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    int error = 0;
    EXPECT_EQ(entryNames(readDirectory(m.path(), 4096, &error)).size(), model.size());
    for (const auto& [name, content] : model)
        EXPECT_TRUE(readFile(m.file(name)) == content) << name;
}

// -d traces every change with what it was asked: the node, the name, the mode, the size.
TEST(PellixWritableTrace, EveryChangeIsTracedWithItsArguments) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("trace.po");
    makeBlank(image, 280);
    Mount m("pellix", image, writable());
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    ASSERT_EQ(::mkdir(m.file("DIR").c_str(), 0755), 0);
    writeFile(m.file("DIR/NOTES"), std::string(1000, 'n'));
    ASSERT_EQ(::truncate(m.file("DIR/NOTES").c_str(), 10), 0);
    ASSERT_EQ(::setxattr(m.file("DIR/NOTES").c_str(), "prodos.FileType", "\x04", 1, 0), 0);
    ASSERT_EQ(::rename(m.file("DIR/NOTES").c_str(), m.file("KEPT").c_str()), 0);
    ASSERT_EQ(::unlink(m.file("KEPT").c_str()), 0);
    ASSERT_EQ(::rmdir(m.file("DIR").c_str()), 0);
    const std::string log = m.stderrText();
    for (const char* line : {"mkdir: 1 DIR 755", "create: ", " NOTES 100644", "write: ", " 1000 0",
                             "setattr: ", " size 10 ", "setxattr: ", "prodos.FileType 1",
                             "rename: ", " NOTES 1 KEPT", "unlink: 1 KEPT", "rmdir: 1 DIR"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// Filled in the middle of a copy: ENOSPC, and the files before it intact.
TEST(PellixWritableFull, VolumeFullInTheMiddleOfACopy) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("small.po");
    makeBlank(image, 280);
    std::vector<std::string> written;
    {
        Mount m("pellix", image, writable());
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        int error = 0;
        for (unsigned i = 0; i < 40 && error == 0; ++i) {
            const std::string name = "F" + std::to_string(i);
            const std::string bytes = text(pattern(20000, i));
            FILE* f = std::fopen(m.file(name).c_str(), "w");
            ASSERT_NE(f, nullptr);
            const size_t n = std::fwrite(bytes.data(), 1, bytes.size(), f);
            if (std::fclose(f) != 0 || n != bytes.size())
                error = errno;
            else
                written.push_back(name);
        }
        EXPECT_EQ(error, ENOSPC);
        struct statvfs sv;
        ASSERT_EQ(::statvfs(m.path().c_str(), &sv), 0);
        EXPECT_LT(sv.f_bfree, 40u);
        EXPECT_EQ(m.unmount(), 0) << m.stderrText();
    }
    EXPECT_GT(written.size(), 3u);
    checkVolume(image);
    Mount m("pellix", image);
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    for (size_t i = 0; i < written.size(); ++i)
        EXPECT_EQ(readFile(m.file(written[i])), text(pattern(20000, static_cast<unsigned>(i))))
            << written[i];
    EXPECT_EQ(m.unmount(), 0);
}

// Pages written through a mapping reach the daemon by the kernel's writeback, which takes a
// short count for success and drops the rest: on a volume with too little room for them, msync
// fails, or the image holds every byte. After a failure the mount shows what the image holds,
// not the pages the kernel kept.
TEST(PellixWritableFull, AMappedWriteIntoAHoleIsWholeOrAnError) {
    PELLIX_REQUIRE_FUSE();
    constexpr size_t kSize = 60000, kAt = 20000, kLength = 20000; // 40 blocks into the hole
    const std::string bytes = text(pattern(kLength, 7));
    for (const unsigned target : {0u, 2u, 12u, 39u, 60u}) {
        SCOPED_TRACE("free blocks " + std::to_string(target));
        TempDir dir;
        const std::string image = dir.file("full.po");
        makeBlank(image, 280);
        std::string shown; // what the writable mount shows of the file in the end
        bool synced = false;
        {
            Mount m("pellix", image, writable());
            ASSERT_TRUE(m.mounted()) << m.stderrText();
            const std::string holey = m.file("HOLEY");
            const int fd = ::open(holey.c_str(), O_RDWR | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, kSize), 0);
            auto freeBlocks = [&] {
                struct statvfs sv {};
                return ::statvfs(m.path().c_str(), &sv) == 0 ? sv.f_bfree : 0;
            };
            // A large filler, then one-block files down to the count wanted.
            if (freeBlocks() > target + 20)
                writeFile(m.file("FILLER"), text(pattern((freeBlocks() - target - 20) * 512, 1)));
            for (unsigned i = 0; freeBlocks() > target && i < 100; ++i)
                writeFile(m.file("S" + std::to_string(i)), std::string(100, 's'));
            ASSERT_EQ(freeBlocks(), target);

            void* map = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ASSERT_NE(map, MAP_FAILED);
            std::memcpy(static_cast<char*>(map) + kAt, bytes.data(), kLength);
            synced = ::msync(map, kSize, MS_SYNC) == 0;
            ::munmap(map, kSize);
            ::close(fd);
            if (!synced) {
                // The daemon's own answer, past the pages the kernel keeps.
                auto direct = [&] {
                    const int dfd = ::open(holey.c_str(), O_RDONLY | O_DIRECT);
                    if (dfd < 0)
                        return std::string("cannot open: ") + std::strerror(errno);
                    std::string data;
                    void* buffer = nullptr;
                    if (::posix_memalign(&buffer, 4096, kSize + 4096) == 0) {
                        const ssize_t n = ::pread(dfd, buffer, kSize + 4096, 0);
                        data.assign(static_cast<char*>(buffer), n > 0 ? size_t(n) : 0);
                        std::free(buffer);
                    }
                    ::close(dfd);
                    return data;
                };
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (readFile(holey) != direct() && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_TRUE(readFile(holey) == direct())
                    << "the kernel kept pages the daemon lacks";
            }
            shown = readFile(holey);
            EXPECT_EQ(m.unmount(), 0) << m.stderrText();
        }
        checkVolume(image);
        Mount m("pellix", image);
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        const std::string stored = readFile(m.file("HOLEY"));
        EXPECT_TRUE(stored == shown) << "the mount showed what the image does not hold";
        if (synced) {
            EXPECT_TRUE(stored.substr(kAt, kLength) == bytes) << "msync succeeded, bytes lost";
        }
        if (target >= 60) {
            EXPECT_TRUE(synced) << "with room for every block";
        }
        EXPECT_EQ(m.unmount(), 0);
    }
}

// A file is renamed, removed or replaced through one of its names: every other name the kernel
// was given for it (another letter case, a typed name) leads at once, with the default
// timeout, to what the volume now holds under that name, whichever name came first.
TEST(PellixWritableNames, OtherNamesOfAChangedFileLeadToItsNewState) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("names.po");
    makeBlank(image, 280);
    Mount::Options o;
    o.args = {"-f", "-w"};
    Mount m("pellix", image, o);
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    struct stat st;
    for (const std::string alias : {"notes", "Notes#060000"}) {
        SCOPED_TRACE(alias);
        const std::string notes = m.file("NOTES"), other = m.file(alias);
        auto known = [&] {
            ASSERT_EQ(::stat(notes.c_str(), &st), 0);
            ASSERT_EQ(::stat(other.c_str(), &st), 0);
        };

        writeFile(notes, std::string("kept\n"));
        known();
        ASSERT_EQ(::rename(notes.c_str(), m.file("KEEP.ME").c_str()), 0);
        writeFile(other, std::string("x\n"));
        EXPECT_EQ(readFile(m.file("KEEP.ME")), "kept\n") << "written through a stale name";
        EXPECT_EQ(readFile(notes), "x\n");

        known();
        ASSERT_EQ(::unlink(notes.c_str()), 0);
        EXPECT_NE(::stat(other.c_str(), &st), 0);
        EXPECT_EQ(errno, ENOENT);

        writeFile(notes, std::string("old\n"));
        writeFile(m.file("NEW"), std::string("new\n"));
        known();
        ASSERT_EQ(::rename(m.file("NEW").c_str(), notes.c_str()), 0);
        EXPECT_EQ(readFile(other), "new\n");
        ASSERT_EQ(::unlink(notes.c_str()), 0);
        ASSERT_EQ(::unlink(m.file("KEEP.ME").c_str()), 0);
    }
    EXPECT_EQ(m.unmount(), 0) << m.stderrText();
    checkVolume(image);
}

// A resource fork that does not fit is refused before the old one goes: the fork a file had, or
// that it had none, is as it was, whichever way the volume's blocks are held.
TEST(PellixWritableFull, AResourceForkThatDoesNotFitChangesNothing) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("small.po");
    makeBlank(image, 280);
    const std::string oldFork = text(pattern(300, 7));
    const std::string big(50 * 512, 'R');
    {
        Mount m("pellix", image, writable());
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        // A large data fork, so that the file's blocks are many though its fork's are few.
        const std::string data = text(pattern(100 * 512, 3));
        writeFile(m.file("Forked"), data);
        ASSERT_EQ(::setxattr(m.file("Forked").c_str(), "prodos.ResourceFork", oldFork.data(),
                             oldFork.size(), 0),
                  0);
        writeFile(m.file("Plain"), "plain");
        // The rest filled, then a few blocks given back.
        const int fd = ::open(m.file("Filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string chunk(512, 'f');
        off_t size = 0;
        while (::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size()))
            size += static_cast<off_t>(chunk.size());
        ASSERT_EQ(::ftruncate(fd, size - 6 * 512), 0);
        ASSERT_EQ(::close(fd), 0);

        for (const char* name : {"Forked", "Plain"}) {
            SCOPED_TRACE(name);
            errno = 0;
            EXPECT_EQ(
                ::setxattr(m.file(name).c_str(), "prodos.ResourceFork", big.data(), big.size(), 0),
                -1);
            EXPECT_EQ(errno, ENOSPC);
        }
        EXPECT_EQ(attributeSize(m.file("Forked"), "prodos.ResourceFork"),
                  static_cast<ssize_t>(oldFork.size()));
        errno = 0;
        EXPECT_EQ(attributeSize(m.file("Plain"), "prodos.ResourceFork"), -1);
        EXPECT_EQ(errno, ENODATA);
        EXPECT_EQ(m.unmount(), 0) << m.stderrText();
    }
    checkVolume(image);
    Mount m("pellix", image);
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    std::string fork(oldFork.size(), '\0');
    ASSERT_EQ(::getxattr(m.file("Forked").c_str(), "prodos.ResourceFork", fork.data(), fork.size()),
              static_cast<ssize_t>(oldFork.size()));
    EXPECT_EQ(fork, oldFork);
    EXPECT_EQ(m.unmount(), 0);
}

// statfs tells the real free blocks, and they come back when a file goes.
TEST_F(PellixWritable, StatfsCountsTheFreeBlocks) {
    struct statvfs before, during, after;
    ASSERT_EQ(::statvfs(mount->path().c_str(), &before), 0);
    EXPECT_EQ(before.f_blocks, kFloppyBlocks);
    EXPECT_EQ(before.f_flag & ST_RDONLY, 0u);
    writeFile(at("Big"), text(pattern(100 * 512, 3)));
    ASSERT_EQ(::statvfs(mount->path().c_str(), &during), 0);
    EXPECT_EQ(before.f_bfree - during.f_bfree, 101u); // 100 data blocks and an index block
    ASSERT_EQ(::unlink(at("Big").c_str()), 0);
    // The kernel tells of the writer's close on its own time: the blocks come back then.
    EXPECT_TRUE(eventually([&] {
        return ::statvfs(mount->path().c_str(), &after) == 0 && after.f_bfree == before.f_bfree;
    }));
    EXPECT_EQ(after.f_bfree, before.f_bfree);
}

// A resource fork has no life of its own apart from its file: while it is open it is not removed
// (EBUSY), by either name, so that its handle never reaches a fork the file is given later.
TEST_F(PellixWritable, AnOpenResourceForkIsNotRemoved) {
    writeFile(at("Fk"), "data\r");
    ASSERT_EQ(::setxattr(at("Fk").c_str(), "prodos.ResourceFork", "fork", 4, 0), 0);
    const int fork = ::open(at("Fk#060000r").c_str(), O_RDONLY);
    ASSERT_GE(fork, 0);
    errno = 0;
    EXPECT_EQ(::unlink(at("Fk#060000r").c_str()), -1);
    EXPECT_EQ(errno, EBUSY);
    errno = 0;
    EXPECT_EQ(::removexattr(at("Fk").c_str(), "prodos.ResourceFork"), -1);
    EXPECT_EQ(errno, EBUSY);
    char back[8] = {};
    EXPECT_EQ(::pread(fork, back, sizeof back, 0), 4);
    EXPECT_EQ(std::string(back), "fork");
    ASSERT_EQ(::close(fork), 0);
    // The kernel tells of the close on its own time.
    EXPECT_TRUE(eventually([&] { return ::unlink(at("Fk#060000r").c_str()) == 0; }));
    EXPECT_EQ(attributeSize(at("Fk"), "prodos.ResourceFork"), -1);
    EXPECT_EQ(readFile(at("Fk")), "data\r");
}

// A file removed, or replaced by a rename, while open: the name goes at once and a new file
// can take it, the open descriptors read and write the old file on, and its blocks come back
// when the last of them is closed.
TEST_F(PellixWritable, RemovedOrReplacedWhileOpenStaysUsable) {
    auto freeBlocks = [&] {
        struct statvfs sv {};
        return ::statvfs(mount->path().c_str(), &sv) == 0 ? sv.f_bfree : 0;
    };
    const uint64_t before = freeBlocks();
    const int data = ::open(at("Data").c_str(), O_RDWR);
    ASSERT_GE(data, 0);
    const int over = ::open(at("Over").c_str(), O_RDONLY);
    ASSERT_GE(over, 0);

    ASSERT_EQ(::unlink(at("Data").c_str()), 0);
    EXPECT_FALSE(exists(at("Data")));
    writeFile(at("Data"), "taken\r");
    writeFile(at("Spare"), "replacement\r");
    ASSERT_EQ(::rename(at("Spare").c_str(), at("Over").c_str()), 0);
    EXPECT_EQ(readFile(at("Data")), "taken\r");
    EXPECT_EQ(readFile(at("Over")), "replacement\r");

    // The old files, through their descriptors: read, grown into a tree, read back.
    std::vector<uint8_t> back(3000);
    ASSERT_EQ(::pread(data, back.data(), back.size(), 0), 3000);
    EXPECT_EQ(back, pattern(3000, 7));
    const std::vector<uint8_t> more = pattern(200000, 9);
    ASSERT_EQ(::pwrite(data, more.data(), more.size(), 3000), static_cast<ssize_t>(more.size()));
    back.assign(more.size(), 0);
    ASSERT_EQ(::pread(data, back.data(), back.size(), 3000), static_cast<ssize_t>(more.size()));
    EXPECT_EQ(back, more);
    struct stat st;
    ASSERT_EQ(::fstat(data, &st), 0);
    EXPECT_EQ(st.st_size, 203000);
    EXPECT_EQ(st.st_nlink, 0u);
    ASSERT_EQ(::ftruncate(data, 100000), 0);
    back.assign(100, 0);
    ASSERT_EQ(::pread(over, back.data(), back.size(), 0), 100);
    EXPECT_EQ(back, pattern(100, 6));
    // Their blocks are still theirs: the new files took others.
    EXPECT_LT(freeBlocks(), before);

    ::close(data);
    ::close(over);
    // The new Data and Over take a block each; the old ones (a 3000-byte sapling of seven
    // blocks and a seedling) give theirs back once the kernel has told of the closes.
    EXPECT_TRUE(eventually([&] { return freeBlocks() == before + 6; })) << freeBlocks();
    EXPECT_EQ(mount->unmount(), 0) << mount->stderrText();
    checkVolume(image);
    Mount again("pellix", image, writable());
    ASSERT_TRUE(again.mounted()) << again.stderrText();
    EXPECT_EQ(readFile(again.file("Data")), "taken\r");
    EXPECT_EQ(readFile(again.file("Over")), "replacement\r");
    struct statvfs sv {};
    ASSERT_EQ(::statvfs(again.path().c_str(), &sv), 0);
    EXPECT_EQ(sv.f_bfree, before + 6);
    EXPECT_EQ(again.unmount(), 0);
}

// The blocks a removed file gives back at its last close are written by the mount itself: they
// are not taken later for another program's change of the image, which would stop the mount
// taking changes. The sync first leaves the image's pages clean, so that the close stamps it.
TEST_F(PellixWritable, TheLastCloseOfARemovedFileKeepsTheMountWritable) {
    auto freeBlocks = [&] {
        struct statvfs sv {};
        return ::statvfs(mount->path().c_str(), &sv) == 0 ? sv.f_bfree : 0;
    };
    const uint64_t before = freeBlocks();
    const int data = ::open(at("Data").c_str(), O_RDWR);
    ASSERT_GE(data, 0);
    ASSERT_EQ(::unlink(at("Data").c_str()), 0);
    ASSERT_EQ(::fsync(data), 0);
    ::close(data);
    EXPECT_TRUE(eventually([&] { return freeBlocks() > before; })) << freeBlocks();
    const int made = ::open(at("After").c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_GE(made, 0) << std::strerror(errno);
    if (made >= 0)
        ::close(made);
    struct statvfs sv {};
    ASSERT_EQ(::statvfs(mount->path().c_str(), &sv), 0);
    EXPECT_EQ(sv.f_flag & ST_RDONLY, 0u);
    EXPECT_EQ(mount->unmount(), 0) << mount->stderrText();
    EXPECT_EQ(mount->stderrText().find("changed by another program"), std::string::npos)
        << mount->stderrText();
    checkVolume(image);
}

// A daemon killed in the middle of a copy leaves a volume the check passes, where every file
// closed before reads back exactly.
TEST(PellixWritableKill, KilledDuringACopy) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("killed.po");
    makeBlank(image, kFloppyBlocks);
    const unsigned closed = 12;
    {
        Mount m("pellix", image, writable());
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        ASSERT_EQ(::mkdir(m.file("Dir").c_str(), 0755), 0);
        for (unsigned i = 0; i < closed; ++i)
            writeFile(m.file("Dir/F" + std::to_string(i)), text(pattern(5000 + i * 3000, i)));
        // One more file half written, its descriptor open, when the daemon dies.
        const int fd = ::open(m.file("Dir/Half").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string half = text(pattern(70000, 77));
        ASSERT_EQ(::write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
        EXPECT_EQ(m.stop(SIGKILL), 128 + SIGKILL);
        ::close(fd);
    }
    checkVolume(image);
    Mount m("pellix", image);
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    for (unsigned i = 0; i < closed; ++i)
        EXPECT_EQ(readFile(m.file("Dir/F" + std::to_string(i))), text(pattern(5000 + i * 3000, i)))
            << i;
    EXPECT_EQ(m.unmount(), 0);
}

// The largest file written as dd writes it, in small pieces, then changed by small writes at
// random places (some past its end, down to the last byte a fork can hold): after a remount
// it reads back exactly, and the volume passes the check.
TEST(PellixWritableLarge, SmallWritesAtRandomPlacesInTheLargestFile) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("large.po");
    makeBlank(image, kLargeBlocks);
    std::vector<uint8_t> copy = pattern(kLargestFile - 300000, 3);
    {
        Mount::Options o;
        o.args = {"-f", "-w"};
        Mount m("pellix", image, o);
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        const int fd = ::open(m.file("Big").c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        for (size_t at = 0; at < copy.size(); at += 10240) {
            const size_t n = std::min<size_t>(10240, copy.size() - at);
            ASSERT_EQ(::pwrite(fd, copy.data() + at, n, static_cast<off_t>(at)),
                      static_cast<ssize_t>(n));
        }
        std::mt19937 random(11);
        std::vector<uint8_t> back;
        for (unsigned step = 0; step < 1500; ++step) {
            const size_t length = random() % 9000 + 1;
            const size_t at =
                step == 0 ? kLargestFile - length : random() % (kLargestFile - length);
            const std::vector<uint8_t> bytes = pattern(length, step + 100);
            ASSERT_EQ(::pwrite(fd, bytes.data(), length, static_cast<off_t>(at)),
                      static_cast<ssize_t>(length));
            if (copy.size() < at + length)
                copy.resize(at + length, 0);
            std::copy(bytes.begin(), bytes.end(), copy.begin() + static_cast<long>(at));
            if (step % 100 == 0) {
                back.assign(20000, 0);
                const size_t from = random() % (copy.size() - back.size());
                ASSERT_EQ(::pread(fd, back.data(), back.size(), static_cast<off_t>(from)),
                          static_cast<ssize_t>(back.size()));
                ASSERT_TRUE(
                    std::equal(back.begin(), back.end(), copy.begin() + static_cast<long>(from)))
                    << "step " << step;
            }
        }
        // One more byte is too many.
        EXPECT_EQ(::pwrite(fd, "x", 1, static_cast<off_t>(kLargestFile)), -1);
        EXPECT_EQ(errno, EFBIG);
        ASSERT_EQ(::close(fd), 0);
        EXPECT_EQ(m.unmount(), 0) << m.stderrText();
    }
    ASSERT_EQ(copy.size(), kLargestFile);
    checkVolume(image);
    Mount m("pellix", image);
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    EXPECT_TRUE(readFile(m.file("Big")) == std::string(copy.begin(), copy.end()));
    EXPECT_EQ(m.unmount(), 0);
}

// Killed while a removed file is still open and being written: the blocks it held are left
// marked used (the check allows that), and every other file is as it was.
TEST(PellixWritableKill, KilledWhileARemovedFileIsOpen) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("killed.po");
    makeBlank(image, kFloppyBlocks);
    {
        Mount m("pellix", image, writable());
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        writeFile(m.file("Kept"), text(pattern(9000, 1)));
        const int fd = ::open(m.file("Gone").c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string first = text(pattern(5000, 2));
        ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
        ASSERT_EQ(::unlink(m.file("Gone").c_str()), 0);
        writeFile(m.file("Gone"), "new\r");
        const std::string more = text(pattern(150000, 3));
        ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
        EXPECT_EQ(m.stop(SIGKILL), 128 + SIGKILL);
        ::close(fd);
    }
    checkVolume(image);
    Mount m("pellix", image);
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    EXPECT_EQ(readFile(m.file("Kept")), text(pattern(9000, 1)));
    EXPECT_EQ(readFile(m.file("Gone")), "new\r");
    EXPECT_EQ(m.unmount(), 0);
}

// One writer per image: a second writable mount, or a writable mount beside a read-only one
// (and the other way round), is refused with a message that names the image.
TEST(PellixWritableLock, OneWriterPerImage) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("shared.po");
    makeBlank(image, kFloppyBlocks);
    auto refused = [&](const std::vector<std::string>& args) {
        TempDir mnt;
        std::vector<std::string> argv = {image, mnt.file("")};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult r = runProgram("pellix", argv);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(image), std::string::npos) << r.err;
        EXPECT_FALSE(isMountPoint(mnt.file("")));
    };
    {
        Mount writer("pellix", image, writable());
        ASSERT_TRUE(writer.mounted()) << writer.stderrText();
        refused({"-d", "-w"});
        refused({"-d"});
        EXPECT_EQ(writer.unmount(), 0);
    }
    {
        Mount reader("pellix", image);
        ASSERT_TRUE(reader.mounted()) << reader.stderrText();
        refused({"-d", "-o", "rw"});
        Mount second("pellix", image);
        EXPECT_TRUE(second.mounted()) << "readers share an image";
        EXPECT_EQ(second.unmount(), 0);
        EXPECT_EQ(reader.unmount(), 0);
    }
}

// -w on each container: the change reaches the image in that container's form; a DiskCopy
// image has its checksum right once unmounted; what cannot be written is refused before
// anything is mounted.
TEST(PellixWritableContainers, EachContainer) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    Tools::ProDOSBuilder b("Boxed", 280);
    b.addFile("Hello", "Hello\r");
    const std::vector<uint8_t> volume = b.build();
    const std::string po = dir.file("disk.po"), dos = dir.file("disk.do"),
                      img = dir.file("disk.2mg"), dc = dir.file("disk.dc42");
    writeFile(po, volume.data(), volume.size());
    const std::vector<uint8_t> dosOrder = Tools::ProDOSBuilder::DOSOrder(volume);
    writeFile(dos, dosOrder.data(), dosOrder.size());
    ASSERT_NO_FATAL_FAILURE(writeContainer(img, Device::kImageType2IMG, volume));
    ASSERT_NO_FATAL_FAILURE(writeContainer(dc, Device::kImageTypeDC42, volume));
    for (const std::string& image : {po, dos, img, dc}) {
        SCOPED_TRACE(image);
        {
            Mount m("pellix", image, writable());
            ASSERT_TRUE(m.mounted()) << m.stderrText();
            writeFile(m.file("New#042000"), text(pattern(9000, 5)));
            EXPECT_EQ(m.unmount(), 0) << m.stderrText();
        }
        checkVolume(image);
        Mount m("pellix", image);
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        EXPECT_EQ(readFile(m.file("New")), text(pattern(9000, 5)));
        EXPECT_EQ(readFile(m.file("Hello")), "Hello\r");
        EXPECT_EQ(m.stderrText().find("checksum invalid"), std::string::npos) << m.stderrText();
        EXPECT_EQ(m.unmount(), 0);
    }
    // The DiskCopy checksum of the data, as the header holds it.
    const std::string bytes = readFile(dc);
    ASSERT_GT(bytes.size(), 84u + 280 * 512 - 1);
    EXPECT_EQ(BigEndian::Read32(bytes.data(), 72),
              Device::DiskCopy42Image::Checksum(bytes.data() + 84, 280 * 512));

    // A raw device is writable.
    const std::string backing = dir.file("loop.po");
    writeFile(backing, volume.data(), volume.size());
    {
        LoopDevice loop(backing);
        if (loop.path().empty()) {
            ADD_FAILURE() << "no loop device: " << loop.error();
        } else {
            Mount m("pellix", loop.path(), writable());
            ASSERT_TRUE(m.mounted()) << m.stderrText();
            writeFile(m.file("Raw"), "raw\r");
            EXPECT_EQ(m.unmount(), 0) << m.stderrText();
            checkVolume(loop.path());
        }
    }

    // Refused, with their reasons.
    std::string locked = readFile(img);
    LittleEndian::Write32(&locked[16], 0x80000000);
    writeFile(dir.file("locked.2mg"), locked);
    writeFile(dir.file("archive.shk"), "not even an archive");
    const std::vector<uint8_t> nib = Tools::WozBuilder(volume).nib();
    writeFile(dir.file("disk.nib"), nib.data(), nib.size());
    const struct {
        std::string image;
        const char* message;
    } refusals[] = {
        {dir.file("archive.shk"), "ShrinkIt archives are mounted read-only"},
        {dir.file("locked.2mg"), "locked"},
        {dir.file("disk.nib"), "read-only"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.image);
        TempDir mnt;
        const RunResult run = runProgram("pellix", {r.image, mnt.file(""), "-d", "-w"});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(r.image), std::string::npos) << run.err;
    }
    EXPECT_EQ(readFile(dir.file("locked.2mg")), locked);
}

// A writable image on a host disk that cannot hold it is refused at mount time, with a message,
// instead of the daemon dying of SIGBUS at the first store the disk has no room for.
// Detached, the daemon ends a moment after fusermount3 -u returns. A script waits for it by
// taking the image's lock (flock IMAGE true), which the daemon holds until its last sync and
// the DiskCopy 4.2 checksum are done: read right after that, the image is whole every time.
TEST(PellixWritableContainers, TheImageLockWaitsForADetachedDaemonsLastSync) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string dc = dir.file("disk.dc42");
    ASSERT_NO_FATAL_FAILURE(
        writeContainer(dc, Device::kImageTypeDC42, Tools::ProDOSBuilder("Waited", 1600).build()));
    unsigned right = 0;
    constexpr unsigned kRuns = 30;
    for (unsigned run = 0; run < kRuns; ++run) {
        TempDir mnt;
        const RunResult r = runProgram("pellix", {dc, mnt.path(), "-w"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(isMountPoint(mnt.path()));
        writeFile(mnt.path() + "/RUN" + std::to_string(run), text(pattern(3000 + run, run)));
        ASSERT_EQ(
            shell("fusermount3 -u " + quoted(mnt.path()) + " && flock " + quoted(dc) + " true"), 0);
        const std::string bytes = readFile(dc);
        ASSERT_EQ(bytes.size(), 84u + 1600 * 512);
        if (BigEndian::Read32(bytes.data(), 72) ==
            Device::DiskCopy42Image::Checksum(bytes.data() + 84, 1600 * 512))
            ++right;
    }
    EXPECT_EQ(right, kRuns);
}

// Changes that reached the device's page cache but not the disk under it: the last sync, at
// unmount, fails, and the daemon says so and ends with a failure rather than 0.
TEST(PellixWritableHostFull, AFinalSyncThatFailsEndsTheDaemonWithAFailure) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string small = dir.file("tmpfs");
    ::mkdir(small.c_str(), 0755);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    // A loop device over a sparse image on a full tmpfs: the device takes writes into its
    // page cache, and its disk fails them when they are written back.
    const std::string image = small + "/sparse.po";
    {
        const std::vector<uint8_t> bytes = Tools::ProDOSBuilder("Lost", 280).build();
        const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        for (size_t at = 0; at < bytes.size(); at += 512)
            if (std::any_of(bytes.begin() + at, bytes.begin() + at + 512,
                            [](uint8_t v) { return v; })) {
                ASSERT_EQ(::pwrite(fd, &bytes[at], 512, static_cast<off_t>(at)), 512);
            }
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
        ::close(fd);
    }
    const int filler = ::open((small + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(filler, 0);
    const std::string chunk(4096, 'f');
    while (::write(filler, chunk.data(), chunk.size()) > 0) {
    }
    ::close(filler);
    {
        LoopDevice loop(image);
        PELLIX_REQUIRE_LOOP(loop);
        Mount::Options o;
        o.args = {"-f", "-w"};
        Mount m("pellix", loop.path(), o);
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        writeFile(m.file("LOST"), text(pattern(40000, 3)));
        EXPECT_EQ(m.unmount(), 1) << m.stderrText();
        EXPECT_NE(m.stderrText().find("may not be in the image"), std::string::npos)
            << m.stderrText();
    }
    ::umount2(small.c_str(), MNT_DETACH);
}

TEST(PellixWritableHostFull, SparseImageOnAFullTmpfs) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string small = dir.file("tmpfs");
    ::mkdir(small.c_str(), 0755);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    const std::string image = small + "/sparse.po";
    {
        // Only the blocks holding something are written: the rest of the 2 MiB is a hole.
        const std::vector<uint8_t> bytes = Tools::ProDOSBuilder("Sparse", 4096).build();
        const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        for (size_t at = 0; at < bytes.size(); at += 512)
            if (std::any_of(bytes.begin() + at, bytes.begin() + at + 512,
                            [](uint8_t v) { return v; })) {
                ASSERT_EQ(::pwrite(fd, &bytes[at], 512, static_cast<off_t>(at)), 512);
            }
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
        ::close(fd);
    }
    TempDir mnt;
    const RunResult r = runProgram("pellix", {image, mnt.file(""), "-d", "-w"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(std::strerror(ENOSPC)), std::string::npos) << r.err;
    EXPECT_FALSE(isMountPoint(mnt.file("")));
    ::umount2(small.c_str(), MNT_DETACH);
}

} // namespace
