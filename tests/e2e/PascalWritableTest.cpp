// pellix_pascal -w: real writable mounts changed by the tools a user runs, then read back through
// a read-only mount of the same image, checked with pellix_pascal --check and listed by the
// independent reader of the shared tools.

#include "PascalVolume.h"

#include "support/Checkers.h"
#include "support/Json.h"
#include "support/Mount.h"
#include "support/Sha256.h"
#include "support/TestData.h"
#include "tools/lib/PascalBuilder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

using namespace testsupport;

namespace {

constexpr unsigned kSmallBlocks = 280;  // 140 KiB
constexpr unsigned kLargeBlocks = 1600; // 800 KiB

Mount::Options writable() {
    return pascaltest::foreground({"-w"});
}

void makeBlank(const std::string& path, unsigned blocks) {
    Tools::PascalBuilder("BLANK", blocks).write(path);
}

// pellix_pascal --check IMAGE: its status, the report on failure.
::testing::AssertionResult checked(const std::string& image) {
    const RunResult r = runProgram("pellix_pascal", {"--check", image});
    if (r.status == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.out << r.err;
}

// What the independent reader lists of each file of the image: decoded size and SHA-256 for
// text, raw ones otherwise, with the kind; empty when the shared tools are not there.
struct Listed {
    unsigned kind = 0;
    std::string sha256;
    std::string rawSha256;
};
std::map<std::string, Listed> oracle(const std::string& image) {
    std::map<std::string, Listed> out;
    if (sharedTool("oracle.py").empty())
        return out;
    const std::string name = image.substr(image.find_last_of('/') + 1);
    const std::string container = name.substr(name.find_last_of('.') + 1);
    const Json report = oracleListing(image, container == "2mg" ? "2mg" : container);
    for (const Json& f : report["files"].items())
        out[f["path"].asString()] = {static_cast<unsigned>(f["type"].asNumber()),
                                     f["sha256"].asString(), f["raw_sha256"].asString()};
    return out;
}

// Text of Pascal source lines, indented as programs are, and bytes of a code file.
std::string source(unsigned lines, unsigned seed) {
    std::string out;
    for (unsigned n = 0; n < lines; ++n) {
        out.append((n * 3 + seed) % 12, ' ');
        out += "writeln('" + std::to_string(seed) + " says " + std::to_string(n) + "');";
        out.append(n % 5, ';');
        out += '\n';
    }
    return out;
}

struct HostTree {
    std::vector<std::pair<std::string, std::string>> files; // name, contents
};

// Sources and code files, dates on days in the past (Pascal keeps days).
HostTree makeTree(const std::string& root, unsigned blocks) {
    HostTree tree;
    const unsigned count = blocks == kSmallBlocks ? 14 : 40;
    for (unsigned i = 0; i < count; ++i) {
        const std::string base = "PROG" + std::to_string(i);
        tree.files.push_back({base + ".TEXT", source(i * (blocks == kSmallBlocks ? 9 : 12), i)});
        if (i % 3 == 0)
            tree.files.push_back({base + ".CODE", patternString(300 + i * 700, i)});
    }
    tree.files.push_back({"EMPTY.TEXT", ""});
    tree.files.push_back({"NO.END.TEXT", "last line without an end"});
    time_t when = 1500000000;
    for (const auto& [name, bytes] : tree.files) {
        writeFile(root + "/" + name, bytes);
        ::chmod((root + "/" + name).c_str(), 0644);
        const struct utimbuf times = {when, when};
        ::utime((root + "/" + name).c_str(), &times);
        when -= 86400 * 3;
    }
    return tree;
}

struct tm localDay(time_t t) {
    struct tm day = {};
    ::localtime_r(&t, &day);
    return day;
}

struct CopyCase {
    const char* tool;
    unsigned blocks;
};

class PascalWritableCopy : public ::testing::TestWithParam<CopyCase> {};

} // namespace

TEST_P(PascalWritableCopy, HostTreeCopiedInReadsBackAfterRemount) {
    PELLIX_REQUIRE_FUSE();
    const CopyCase c = GetParam();
    TempDir dir;
    const std::string host = dir.file("host");
    ::mkdir(host.c_str(), 0755);
    const HostTree tree = makeTree(host, c.blocks);
    const std::string image = dir.file("blank.po");
    makeBlank(image, c.blocks);
    {
        Mount m("pellix_pascal", image, writable());
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        std::string command;
        if (std::string(c.tool) == "cp -a")
            command = "cp -a " + quoted(host) + "/. " + quoted(m.path());
        else if (std::string(c.tool) == "rsync -a")
            // rsync's temporary ".NAME.xxxxxx" is no name Pascal holds: in place it writes the
            // names it was given.
            command = "rsync -a --inplace " + quoted(host) + "/ " + quoted(m.path());
        else
            command = "tar -C " + quoted(host) + " -cf - . | tar -C " + quoted(m.path()) +
                      " --no-same-owner -xf -";
        ASSERT_EQ(shell(command), 0) << command << "\n" << m.stderrText();
        EXPECT_EQ(m.unmount(), 0) << m.stderrText();
    }
    EXPECT_TRUE(checked(image));
    const std::map<std::string, Listed> listed = oracle(image);
    Mount m("pellix_pascal", image, pascaltest::foreground());
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    for (const auto& [name, bytes] : tree.files) {
        SCOPED_TRACE(name);
        ASSERT_EQ(readFile(m.file(name)), bytes);
        char kind = 0;
        ASSERT_EQ(::getxattr(m.file(name).c_str(), "pascal.fileKind", &kind, 1), 1);
        const bool text = name.size() > 5 && name.substr(name.size() - 5) == ".TEXT";
        EXPECT_EQ(kind, text ? 3 : 5 - 3 * (name.find(".CODE") != std::string::npos));
        struct stat st, was;
        ASSERT_EQ(::stat(m.file(name).c_str(), &st), 0);
        ASSERT_EQ(::stat((host + "/" + name).c_str(), &was), 0);
        const struct tm a = localDay(st.st_mtime), b = localDay(was.st_mtime);
        EXPECT_EQ(std::make_tuple(a.tm_year, a.tm_mon, a.tm_mday),
                  std::make_tuple(b.tm_year, b.tm_mon, b.tm_mday));
        // The p-System's view, by a reader written apart from this one.
        if (!listed.empty()) {
            ASSERT_TRUE(listed.count(name));
            EXPECT_EQ(listed.at(name).sha256, sha256Hex(bytes));
        }
    }
    EXPECT_EQ(m.unmount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, PascalWritableCopy,
    ::testing::Values(CopyCase{"cp -a", kSmallBlocks}, CopyCase{"rsync -a", kSmallBlocks},
                      CopyCase{"tar x", kSmallBlocks}, CopyCase{"cp -a", kLargeBlocks},
                      CopyCase{"rsync -a", kLargeBlocks}, CopyCase{"tar x", kLargeBlocks}),
    [](const auto& info) {
        std::string name = info.param.tool;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name + "_" + std::to_string(info.param.blocks);
    });

// Each shared Apple Pascal volume, copied, changed through a mount (a text file written, one
// appended to, one renamed, one removed): the check passes, and every file the changes did not
// touch is byte for byte what the manifest lists, as the independent reader sees it.
TEST(PascalWritableTestData, ChangedCopiesKeepEveryUntouchedFile) {
    PELLIX_REQUIRE_TESTDATA();
    PELLIX_REQUIRE_FUSE();
    unsigned served = 0;
    for (const Json* entry : manifestEntries("fs", "pascal")) {
        if (!(*entry)["expect_open"].asBool())
            continue;
        const std::string name = (*entry)["image"].asString();
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string image = dir.file(name.substr(name.find_last_of('/') + 1));
        writeFile(image, readFile(testDataPath(name)));
        std::map<std::string, std::string> expected; // path -> raw sha256
        std::vector<std::string> texts;
        for (const Json& f : (*entry)["files"].items()) {
            expected[f["path"].asString()] = f["raw_sha256"].asString();
            if (f["type"].asNumber() == 3)
                texts.push_back(f["path"].asString());
        }
        ASSERT_GE(expected.size(), 2u);
        const std::string removed = expected.begin()->first;
        const std::string renamed = std::next(expected.begin())->first;
        const std::string added = "ADDED.TEXT";
        const std::string addedText = source(60, 7);
        {
            Mount m("pellix_pascal", image, writable());
            if (!m.mounted() && m.stderrText().find("read-only") != std::string::npos)
                continue; // a container that is not written (the check names why)
            ASSERT_TRUE(m.mounted()) << m.stderrText();
            ++served;
            writeFile(m.file(added), addedText);
            ASSERT_EQ(::unlink(m.file(removed).c_str()), 0) << std::strerror(errno);
            ASSERT_EQ(::rename(m.file(renamed).c_str(), m.file("RENAMED").c_str()), 0)
                << std::strerror(errno);
            EXPECT_EQ(m.unmount(), 0) << m.stderrText();
        }
        EXPECT_TRUE(checked(image));
        const std::map<std::string, Listed> listed = oracle(image);
        if (listed.empty())
            continue;
        EXPECT_FALSE(listed.count(removed));
        ASSERT_TRUE(listed.count("RENAMED"));
        EXPECT_EQ(listed.at("RENAMED").rawSha256, expected.at(renamed));
        ASSERT_TRUE(listed.count(added));
        EXPECT_EQ(listed.at(added).kind, 3u);
        EXPECT_EQ(listed.at(added).sha256, sha256Hex(addedText));
        for (const auto& [path, sha] : expected) {
            if (path == removed || path == renamed)
                continue;
            ASSERT_TRUE(listed.count(path)) << path;
            EXPECT_EQ(listed.at(path).rawSha256, sha) << path;
        }
    }
    if (served == 0)
        GTEST_SKIP() << "no shared Pascal volume could be mounted writable";
}

// What a Pascal volume cannot hold is refused with the errno Linux users know, and nothing
// changes: a directory, names Pascal cannot hold, text with bytes the format has no room for, a
// gap in a text file, modes, an unknown kind, the 78th file.
TEST(PascalWritable, RefusalsGiveTheirErrnoAndChangeNothing) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("refusals.po");
    makeBlank(image, kSmallBlocks);
    Mount m("pellix_pascal", image, writable());
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    writeFile(m.file("KEEP.TEXT"), "kept\n");
    auto errnoOf = [](int result) { return result < 0 ? errno : 0; };
    auto openNew = [&](const std::string& name) {
        const int fd = ::open(m.file(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0)
            ::close(fd);
        return fd;
    };
    EXPECT_EQ(errnoOf(::mkdir(m.file("SUB").c_str(), 0755)), EPERM);
    EXPECT_EQ(errnoOf(openNew("A B")), EINVAL);
    EXPECT_EQ(errnoOf(openNew("A=B")), EINVAL);
    EXPECT_EQ(errnoOf(openNew("SIXTEEN.LETTERSX")), ENAMETOOLONG);
    EXPECT_EQ(errnoOf(openNew("keep.text")), EEXIST);
    EXPECT_EQ(errnoOf(::rename(m.file("KEEP.TEXT").c_str(), m.file("BAD?").c_str())), EINVAL);

    const int fd = ::open(m.file("KEEP.TEXT").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(errnoOf(static_cast<int>(::pwrite(fd, "a\rb\n", 4, 0))), EINVAL);
    EXPECT_EQ(errnoOf(static_cast<int>(::pwrite(fd, "x\n", 2, 100))), EINVAL);
    ::close(fd);
    EXPECT_EQ(errnoOf(::chmod(m.file("KEEP.TEXT").c_str(), 0755)), EPERM);
    EXPECT_EQ(errnoOf(::chmod(m.file("KEEP.TEXT").c_str(), 0644)), 0);
    const char nine = 9;
    EXPECT_EQ(errnoOf(::setxattr(m.file("KEEP.TEXT").c_str(), "user.pascal.fileKind", &nine, 1, 0)),
              EINVAL);
    const char data = 5;
    EXPECT_EQ(errnoOf(::setxattr(m.file("KEEP.TEXT").c_str(), "pascal.fileKind", &data, 1, 0)),
              EINVAL); // text with contents reads otherwise as data
    EXPECT_EQ(readFile(m.file("KEEP.TEXT")), "kept\n");

    // A kind between kinds that read alike, and onto an empty file.
    writeFile(m.file("BYTES"), "raw");
    const char code = 2;
    EXPECT_EQ(errnoOf(::setxattr(m.file("BYTES").c_str(), "user.pascal.fileKind", &code, 1, 0)), 0);
    writeFile(m.file("LATER"), "");
    const char text = 3;
    EXPECT_EQ(errnoOf(::setxattr(m.file("LATER").c_str(), "pascal.fileKind", &text, 1, 0)), 0);
    writeFile(m.file("LATER"), "now text\n");
    char kind = 0;
    EXPECT_EQ(::getxattr(m.file("LATER").c_str(), "pascal.fileKind", &kind, 1), 1);
    EXPECT_EQ(kind, 3);

    // 77 files fill the directory.
    for (unsigned i = 3; i < 77; ++i)
        ASSERT_GE(openNew("F" + std::to_string(i)), 0) << i;
    EXPECT_EQ(errnoOf(openNew("ONE.MORE")), ENOSPC);
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(m.path().c_str(), &vfs), 0);
    EXPECT_EQ(vfs.f_favail, 0u);
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_TRUE(checked(image));
}

// A file too large for the free space is refused (ENOSPC) and what it wrote is gone with it or
// whole; a file that needs more than the run after it moves, compacting the volume when the free
// space lies in pieces; every other file reads as before.
TEST(PascalWritable, AFullVolumeAndAFragmentedOne) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("full.po");
    makeBlank(image, kSmallBlocks);
    std::map<std::string, std::string> kept;
    {
        Mount m("pellix_pascal", image, writable());
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        // Ten files, every other one removed: the free space in pieces of 20 blocks.
        for (unsigned i = 0; i < 10; ++i) {
            const std::string name = "PIECE" + std::to_string(i);
            writeFile(m.file(name), patternString(20 * 512, i));
            kept[name] = patternString(20 * 512, i);
        }
        for (unsigned i = 0; i < 10; i += 2) {
            const std::string name = "PIECE" + std::to_string(i);
            ASSERT_EQ(::unlink(m.file(name).c_str()), 0);
            kept.erase(name);
        }
        struct statvfs vfs;
        ASSERT_EQ(::statvfs(m.path().c_str(), &vfs), 0);
        const size_t free = vfs.f_bfree * 512;
        // More than any free run holds, less than all of them: the volume is compacted.
        const std::string big = patternString(free - 2048, 50);
        writeFile(m.file("BIG"), big);
        kept["BIG"] = big;
        // Then nothing more fits.
        const int fd = ::open(m.file("MORE").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string more = patternString(8192, 51);
        EXPECT_EQ(::write(fd, more.data(), more.size()), -1);
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
        for (const auto& [name, bytes] : kept)
            EXPECT_EQ(readFile(m.file(name)), bytes) << name;
        EXPECT_EQ(m.unmount(), 0) << m.stderrText();
    }
    EXPECT_TRUE(checked(image));
    Mount m("pellix_pascal", image, pascaltest::foreground());
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    for (const auto& [name, bytes] : kept)
        EXPECT_EQ(readFile(m.file(name)), bytes) << name;
}

// A file removed or replaced while open stays readable and writable through its descriptor, and
// its name is free at once.
TEST(PascalWritable, RemovedWhileOpenStaysUsable) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("open.po");
    makeBlank(image, kSmallBlocks);
    Mount m("pellix_pascal", image, writable());
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    writeFile(m.file("GONE.TEXT"), "first\n");
    const int fd = ::open(m.file("GONE.TEXT").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::unlink(m.file("GONE.TEXT").c_str()), 0);
    writeFile(m.file("GONE.TEXT"), "another\n");
    ASSERT_EQ(::pwrite(fd, "FIRST", 5, 0), 5);
    char back[16] = {};
    ASSERT_EQ(::pread(fd, back, sizeof back, 0), 6);
    EXPECT_STREQ(back, "FIRST\n");
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    ::close(fd);
    EXPECT_EQ(readFile(m.file("GONE.TEXT")), "another\n");
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_TRUE(checked(image));
}

// A daemon killed in the middle of a copy leaves a volume the check passes, where every file
// closed before reads back exactly.
TEST(PascalWritableKill, KilledDuringACopy) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("killed.po");
    makeBlank(image, kLargeBlocks);
    const unsigned closed = 12;
    {
        Mount m("pellix_pascal", image, writable());
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        for (unsigned i = 0; i < closed; ++i)
            writeFile(m.file("F" + std::to_string(i) + ".TEXT"), source(50 + i * 30, i));
        const int fd = ::open(m.file("HALF.TEXT").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string half = source(2000, 77);
        ASSERT_EQ(::write(fd, half.data(), half.size() / 2), static_cast<ssize_t>(half.size() / 2));
        EXPECT_EQ(m.stop(SIGKILL), 128 + SIGKILL);
        ::close(fd);
    }
    EXPECT_TRUE(checked(image));
    Mount m("pellix_pascal", image, pascaltest::foreground());
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    for (unsigned i = 0; i < closed; ++i)
        EXPECT_EQ(readFile(m.file("F" + std::to_string(i) + ".TEXT")), source(50 + i * 30, i)) << i;
}

// One writer: a second mount of an image mounted writable is refused, and a volume the check
// finds unsound is not mounted writable (the check says why).
TEST(PascalWritable, OneWriterAndOnlySoundVolumes) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("one.po");
    makeBlank(image, kSmallBlocks);
    {
        Mount m("pellix_pascal", image, writable());
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-w", image, dir.file("")},
              std::vector<std::string>{image, dir.file("")}}) {
            const RunResult r = runProgram("pellix_pascal", args);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("pellix_pascal: " + image + ": "), std::string::npos) << r.err;
        }
        EXPECT_EQ(m.unmount(), 0);
    }
    const std::string damaged = dir.file("damaged.po");
    Tools::PascalBuilder b("BAD", kSmallBlocks);
    b.addFile("A", 2, "x");
    b.addFile("a", 5, "y"); // one name twice
    b.write(damaged);
    const RunResult check = runProgram("pellix_pascal", {"--check", damaged});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find("a second file of that name"), std::string::npos) << check.out;
    const RunResult r = runProgram("pellix_pascal", {"-w", damaged, dir.file("")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--check"), std::string::npos) << r.err;
}
