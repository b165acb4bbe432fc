// How pellix_pascal starts, mounts and stops: its command line, its failure statuses and
// messages, the read-only mount, the mount directory it makes, and the ways it is stopped.

#include "PascalVolume.h"

#include "support/Mount.h"
#include "support/TestData.h"

#include "Pellix/Version.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>

using namespace testsupport;

namespace {

const std::string kVersionLine = std::string("pellix_pascal ") + Pellix::kVersion + "\n";

const std::string kUsage =
    std::string("pellix_pascal ") + Pellix::kVersion +
    "\n\n"
    "usage:\n"
    "pellix_pascal [options] diskimage [mountpoint]\n"
    "pellix_pascal --check diskimage\n"
    "Options:\n"
    "  -d                debug\n"
    "  -f                stay in the foreground\n"
    "  -s                serve with one thread\n"
    "  -r                readonly\n"
    "  -w                mount writable (also -o rw)\n"
    "  -v                verbose\n"
    "  --format=format   specify the disk image format. Valid values are:\n"
    "                    dc42  DiskCopy 4.2 Image\n"
    "                    davex Davex Disk Image\n"
    "                    2img  Universal Disk Image\n"
    "                    sdk   ShrinkIt Disk Image\n"
    "                    do    DOS Order Disk Image\n"
    "                    po    ProDOS Order Disk Image (default)\n"
    "                    woz   WOZ Disk Image (read-only)\n"
    "                    nib   Nibble Disk Image (read-only)\n"
    "                    gz    gzip file holding any of these (read-only)\n"
    "  --list            list the image's partitions and what each holds, and exit\n"
    "  --partition=N     serve partition N (1-based) of a partitioned image\n"
    "  -o naps           file types in the names, resource forks as files\n"
    "  -o timeout=SEC    how long the kernel keeps names and attributes "
    "(default 1)\n"
    "  -o opt1,opt2...   other mount parameters.\n"
    "  -h, --help        this text\n"
    "  -V, --version     the version\n"
    "  --check           check the volume's structure and exit (0: sound)\n";

const std::string kFormats =
    "2mg, 2img, dc, dc42, po, dmg, dsk, do, dvx, davex, sdk, shk, nib, nb2, woz, gz";

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Waits, bounded, until `path` no longer exists.
bool disappears(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        if (!exists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A small volume named `name` with one text file.
std::string makeVolume(const TempDir& dir, const std::string& name, const std::string& file) {
    Tools::PascalBuilder b(name, 280);
    b.addText("HELLO.TEXT", "Hello, world\n");
    b.write(dir.file(file));
    return dir.file(file);
}

// The same volume with one thing damaged.
std::string makeDamaged(const TempDir& dir, const std::string& file,
                        void (*damage)(Tools::PascalBuilder&)) {
    Tools::PascalBuilder b("BAD", 280);
    b.addText("HELLO.TEXT", "Hello, world\n");
    b.addFile("DATA", 5, std::string(600, 'd'));
    damage(b);
    b.write(dir.file(file));
    return dir.file(file);
}

} // namespace

// Runs that end before anything is mounted; none of them needs FUSE.
TEST(PascalStartup, FailureTable) {
    TempDir dir;
    const std::string image = makeVolume(dir, "START", "start.po");
    writeFile(dir.file("junk.po"), std::string(1000, 'x'));
    writeFile(dir.file("zeros.po"), std::string(280 * 512, '\0'));
    const std::string full = dir.file("full");
    ASSERT_EQ(::mkdir(full.c_str(), 0755), 0);
    writeFile(full + "/keep", "x");
    const std::string fifo = dir.file("pipe.po");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string noDirectory =
        makeDamaged(dir, "lastblock1.po", [](Tools::PascalBuilder& b) { b.headerLastBlock = 1; });
    const std::string directoryPastEnd = makeDamaged(
        dir, "lastblock400.po", [](Tools::PascalBuilder& b) { b.headerLastBlock = 400; });
    const std::string tooManyFiles =
        makeDamaged(dir, "count.po", [](Tools::PascalBuilder& b) { b.headerFileCount = 200; });
    const std::string overlapping = makeDamaged(dir, "overlap.po", [](Tools::PascalBuilder& b) {
        b.addFile("LATE", 5, "x").firstBlock = 4;
    });
    const std::string longName =
        makeDamaged(dir, "name.po", [](Tools::PascalBuilder& b) { b.headerNameLength = 9; });

    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err; // the whole of standard error, unless `errStart` is set
        bool errStart = false;
        // libfuse's command-line parser loses the mount point it copied when a later argument
        // fails it; a leak checker must not count that against the daemon.
        bool libfuseLeaks = false;
    };
    const Case cases[] = {
        {"no arguments", {}, 1, kUsage, ""},
        {"only options", {"-v", "-w"}, 1, kUsage, ""},
        {"-h", {"-h"}, 0, kUsage, ""},
        {"--help after an image", {image, "--help"}, 0, kUsage, ""},
        {"-V", {"-V"}, 0, kVersionLine, ""},
        {"--version", {image, "--version"}, 0, kVersionLine, ""},
        {"option parser fails", {image, "-o"}, 1, "", "fuse: missing argument after `-o'", true},
        {"missing image",
         {dir.file("missing.po"), dir.path()},
         1,
         "",
         "pellix_pascal: missing.po: No such file or directory\n"},
        // A format no container has is a usage error, named with the formats there are.
        {"unknown format, then the image is missing",
         {"--format=bogus", dir.file("missing.po"), dir.path()},
         1,
         "",
         "pellix_pascal: unknown format ``bogus''; the formats are " + kFormats + "\n"},
        {"not a disk image",
         {dir.file("junk.po"), dir.path()},
         1,
         "",
         "pellix_pascal: junk.po is not a ProDOS-order image (its 1000 bytes are not a whole "
         "number of 512-byte blocks), and its contents match no other kind this program opens\n"},
        {"a FIFO as image",
         {fifo, dir.path()},
         1,
         "",
         "pellix_pascal: pipe.po: the image is a FIFO (named pipe), not a disk image file or a "
         "block device\n"},
        // Nothing on these says Apple Pascal: refused with a line that says what they are.
        {"no directory at all",
         {dir.file("zeros.po"), dir.path()},
         1,
         "",
         "pellix_pascal: zeros.po holds no volume this program can read\n"},
        {"directory ends before block 2",
         {noDirectory, dir.path()},
         1,
         "",
         "pellix_pascal: lastblock1.po holds no volume this program can read\n"},
        {"directory ends past the device",
         {directoryPastEnd, dir.path()},
         255,
         "",
         "pellix_pascal: lastblock400.po holds no Apple Pascal volume this program can read: its "
         "directory ends at block 400, past the 280 blocks of the image\n"},
        {"more files than the directory holds",
         {tooManyFiles, dir.path()},
         255,
         "",
         "pellix_pascal: count.po holds no Apple Pascal volume this program can read: its "
         "directory lists 200 files, more than its 4 blocks hold\n"},
        {"a file inside the directory",
         {overlapping, dir.path()},
         255,
         "",
         "pellix_pascal: overlap.po holds no Apple Pascal volume this program can read: its file "
         "entry 3 (blocks 4 to 5) lies outside the volume or before the entry ahead of it\n"},
        {"volume name too long",
         {longName, dir.path()},
         255,
         "",
         "pellix_pascal: name.po holds no Apple Pascal volume this program can read: its volume "
         "name is 9 characters long, more than 7\n"},
        {"a third argument",
         {image, dir.path(), "extra"},
         255,
         kUsage,
         "fuse: invalid argument `extra'\n",
         false,
         true},
        {"-w, then a third argument",
         {"-w", image, dir.path(), "extra"},
         255,
         kUsage,
         "fuse: invalid argument `extra'\n",
         false,
         true},
        // libfuse refuses a mount point that holds anything: refused before the "Mounting"
        // line, saying why.
        {"a mount point that is not empty",
         {image, full},
         1,
         "",
         "pellix_pascal: " + full +
             ": the mount point is not empty (mount there anyway with -o "
             "nonempty)\n"},
        // libfuse's command-line parsing resolves the mount point, so this fails there.
        {"mount point that does not exist",
         {image, dir.file("nowhere")},
         255,
         kUsage,
         "fuse: bad mount point",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string saved = asan ? asan : "";
        if (c.libfuseLeaks)
            ::setenv("ASAN_OPTIONS", (saved + ":detect_leaks=0").c_str(), 1);
        RunResult r = runProgram("pellix_pascal", c.args, dir.path());
        if (c.libfuseLeaks && asan)
            ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
        else if (c.libfuseLeaks)
            ::unsetenv("ASAN_OPTIONS");
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        if (c.errStart) {
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
    }
    // Nothing was made in the working directory.
    EXPECT_FALSE(exists(dir.file("START")));
    EXPECT_FALSE(exists(dir.file("BAD")));
}

// Without -w the mount is read-only, and the "Mounting" line says where it is.
TEST(PascalStartup, MountsReadOnlyAndSaysWhere) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = makeVolume(dir, "SAYS", "says.img");
    Mount m("pellix_pascal", image, pascaltest::foreground({"--format=po"}));
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    EXPECT_EQ(readFile(m.file("hello.text")), "Hello, world\n");
    const std::string line = mountInfoLine(m.path());
    EXPECT_NE(line.find(" ro,"), std::string::npos) << line;
    EXPECT_NE(line.find(" - fuse.pellix_pascal DizuroZA "), std::string::npos) << line;
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_EQ(m.stdoutText(), "Mounting ``SAYS'' on ``" + m.path() + "''\n");
    EXPECT_EQ(m.stderrText(), "");
}

// Without a mount point the daemon makes one in its working directory, named after the volume
// ("Pascal Volume" for a name no directory can carry), with " a" added when that is taken, and
// removes it however it is stopped, in the multi-threaded and the single-threaded loop alike.
TEST(PascalStartup, MakesAndRemovesItsMountDirectory) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string work = dir.file("work");
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((work + "/TAKEN").c_str(), 0755), 0);
    writeFile(work + "/TAKEN/keep", "x");
    // An empty directory of the name is someone's too: passed over, left as it is.
    ASSERT_EQ(::mkdir((work + "/LEFT").c_str(), 0755), 0);

    struct Case {
        const char* volume;
        const char* expected; // the directory's name
        std::vector<std::string> args;
        int signal; // 0: unmounted with fusermount3
    } cases[] = {
        {"MYDISK", "MYDISK", {"-f"}, 0},
        {"MYDISK", "MYDISK", {"-f"}, SIGTERM},
        {"MYDISK", "MYDISK", {"-f", "-s"}, SIGINT},
        {"MYDISK", "MYDISK", {"-f", "-s"}, 0},
        {"A/B", "Pascal Volume", {"-f"}, 0},
        {"C:D", "Pascal Volume", {"-f"}, SIGTERM},
        {"E\\F", "Pascal Volume", {"-d"}, 0},
        {"TAKEN", "TAKEN a", {"-f"}, SIGINT},
        {"LEFT", "LEFT a", {"-f"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.volume) + " stopped by " + std::to_string(c.signal));
        const std::string image = makeVolume(dir, c.volume, "vol.po");
        Mount::Options o;
        o.args = c.args;
        o.madeDir = c.expected;
        o.workDir = work;
        Mount m("pellix_pascal", image, o);
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        EXPECT_EQ(readFile(m.file("HELLO.TEXT")), "Hello, world\n");
        EXPECT_EQ(c.signal ? m.stop(c.signal) : m.unmount(), 0) << m.stderrText();
        EXPECT_FALSE(isMountPoint(m.path()));
        EXPECT_FALSE(exists(m.path()));
    }
    EXPECT_EQ(readFile(work + "/TAKEN/keep"), "x");
    EXPECT_TRUE(exists(work + "/LEFT"));

    // A mount point given on the command line is the user's: it stays.
    Mount given("pellix_pascal", makeVolume(dir, "GIVEN", "given.po"), pascaltest::foreground());
    ASSERT_TRUE(given.mounted()) << given.stderrText();
    EXPECT_EQ(given.stop(SIGTERM), 0);
    EXPECT_TRUE(exists(given.path()));
}

// Without "-f" or "-d" the daemon detaches once mounted; the detached daemon still serves and
// removes the directory it made when it is unmounted.
TEST(PascalStartup, DetachesWithoutForeground) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    Mount::Options o;
    o.args = {};
    o.madeDir = "AWAY";
    Mount m("pellix_pascal", makeVolume(dir, "AWAY", "away.po"), o);
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    for (int i = 0; i < 500 && !m.exited(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(m.exited());
    EXPECT_EQ(m.exitStatus(), 0);
    EXPECT_EQ(m.stdoutText(), "Mounting ``AWAY'' on ``" + m.path() + "''\n");
    EXPECT_EQ(readFile(m.file("HELLO.TEXT")), "Hello, world\n");
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_TRUE(disappears(m.path()));
}
