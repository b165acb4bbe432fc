// How pellix starts, mounts and stops: its command line, its failure statuses, the mount
// directory it makes, and the ways it is unmounted.

#include "support/DiskFixtures.h"
#include "support/Mount.h"
#include "support/TestData.h"
#include "tools/lib/ProDOSBuilder.h"

#include "Pellix/Version.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <thread>

using namespace testsupport;

namespace {

const std::string kUsage =
    std::string("pellix ") + Pellix::kVersion + "\n\nusage:\n" +
    "pellix [options] disk_image [mountpoint]\n"
    "pellix --check [--partition=N] disk_image\n"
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
    "                    sdk   ShrinkIt Disk Image\n"
    "                    2img  Universal Disk Image\n"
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
    "  --check           check the volume's structure and exit (0: sound); every ProDOS "
    "partition, or the one --partition=N names\n";

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A small volume named `name` with one file.
std::string makeVolume(const TempDir& dir, const std::string& name,
                       const std::string& file = "vol.po") {
    Tools::ProDOSBuilder b(name, 280);
    b.addFile("Hello", "Hello, world\r").fileType = 0x04;
    std::string path = dir.file(file);
    b.write(path);
    return path;
}

// The bytes of `image` with block 2, where the volume header lives, cleared.
std::string makeHeaderless(const TempDir& dir) {
    std::string path = makeVolume(dir, "Gone", "headerless.po");
    std::string bytes = readFile(path);
    std::fill(bytes.begin() + 2 * 512, bytes.begin() + 3 * 512, '\0');
    writeFile(path, bytes);
    return path;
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

} // namespace

// Runs that end before anything is mounted; none of them needs FUSE.
TEST(PellixStartup, FailureTable) {
    TempDir dir;
    const std::string image = makeVolume(dir, "Start");
    writeFile(dir.file("junk.po"), std::string(1000, 'x'));
    writeFile(dir.file("empty.po"), std::string());
    const std::string headerless = makeHeaderless(dir);
    writeFile(dir.file("plain"), "not a directory");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);

    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string err; // the whole of standard error, unless `errStart` is set
        bool errStart = false;
    };
    const Case cases[] = {
        {"no arguments", {}, 1, kUsage},
        {"-h", {"-h"}, 0, kUsage},
        {"--help after an image", {image, "--help"}, 0, kUsage},
        {"-V", {"-V"}, 0, ""},
        {"--version", {"--version", image}, 0, ""},
        {"only options", {"-d", "-v"}, 1, kUsage},
        {"missing image",
         {dir.file("missing.po"), dir.path()},
         1,
         "pellix: missing.po: No such file or directory\n"},
        {"not a disk image",
         {dir.file("junk.po"), dir.path()},
         1,
         "pellix: junk.po is not a ProDOS-order image (its 1000 bytes are not a whole number of "
         "512-byte blocks), and its contents match no other kind this program opens\n"},
        {"empty file",
         {dir.file("empty.po"), dir.path()},
         1,
         "pellix: empty.po is an empty file, not a disk image\n"},
        {"a directory as image",
         {dir.path(), dir.path()},
         1,
         "pellix: " + dir.path().substr(dir.path().rfind('/') + 1) +
             ": the image is a directory\n"},
        {"a FIFO as image",
         {dir.file("fifo"), dir.path()},
         1,
         "pellix: fifo: the image is a FIFO (named pipe), not a disk image file or a block "
         "device\n"},
        {"wrong explicit format",
         {"--format=do", dir.file("junk.po"), dir.path()},
         1,
         "pellix: junk.po is not a DOS-order image (its 1000 bytes are not a whole number of "
         "512-byte blocks), and its contents match no other kind this program opens\n"},
        {"mount point that does not exist",
         {image, dir.file("nowhere")},
         1,
         "fuse: bad mount point",
         true},
        {"no volume header",
         {headerless},
         1,
         "pellix: headerless.po holds no volume this program can read\n"},
        // A format no container has is a usage error, named with the formats there are.
        {"unknown format",
         {"--format=floppy", image, dir.path()},
         1,
         "pellix: unknown format ``floppy''; the formats are 2mg, 2img, dc, dc42, po, dmg, dsk, "
         "do, dvx, davex, sdk, shk, nib, nb2, woz, gz\n"},
        // libfuse would mount on these, and every request on the mount would then fail.
        {"a file as mount point",
         {image, dir.file("plain")},
         1,
         "pellix: " + dir.file("plain") + " is not a directory\n"},
        {"a FIFO as mount point",
         {image, dir.file("fifo")},
         1,
         "pellix: " + dir.file("fifo") + " is not a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = runProgram("pellix", c.args, dir.path());
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, c.status);
        if (c.errStart)
            EXPECT_EQ(r.err.substr(0, std::string(c.err).size()), c.err) << r.err;
        else
            EXPECT_EQ(r.err, c.err);
        // -V and --version print the version.
        const bool version = !c.args.empty() && (c.args[0] == "-V" || c.args[0] == "--version");
        EXPECT_EQ(r.out, version ? std::string("pellix ") + Pellix::kVersion + "\n" : "");
    }
    // Nothing was made in the working directory, and nothing is left mounted.
    EXPECT_FALSE(exists(dir.file("Start")));
    EXPECT_FALSE(exists(dir.file("Gone")));
}

TEST(PellixStartup, NamesTheMountAfterTheVolume) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = makeVolume(dir, "NamedVol");
    Mount m("pellix", image);
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    const std::string line = mountInfoLine(m.path());
    EXPECT_NE(line.find(" - fuse.pellix NamedVol "), std::string::npos) << line;
    EXPECT_EQ(m.unmount(), 0);
}

// Without a mount point the daemon makes one in its working directory, named after the volume
// (GS/OS lower-case letters included), moves to " a", " b" ... when that is taken, and removes
// what it made when it is unmounted or stopped.
TEST(PellixStartup, MakesAndRemovesItsMountDirectory) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = makeVolume(dir, "MyDisk");
    const std::string work = dir.file("work");
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);

    struct Case {
        const char* what;
        std::string expected; // the directory's name
        int signal;           // 0: unmount with fusermount3
    } cases[] = {
        {"first choice, unmounted", "MyDisk", 0},
        {"first choice, SIGTERM", "MyDisk", SIGTERM},
        {"first choice, SIGINT", "MyDisk", SIGINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mount::Options o;
        o.madeDir = c.expected;
        o.workDir = work;
        Mount m("pellix", image, o);
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        EXPECT_TRUE(exists(m.file("Hello")));
        int status = c.signal ? m.stop(c.signal) : m.unmount();
        EXPECT_EQ(status, 0) << m.stderrText();
        EXPECT_FALSE(exists(work + "/" + c.expected));
    }

    // A directory of the first choice is someone's, empty or not: it is left as it is (owner,
    // mode and all) and the next free suffix is taken.
    const std::string users = work + "/MyDisk";
    ASSERT_EQ(::mkdir(users.c_str(), 0700), 0);
    {
        Mount::Options o;
        o.madeDir = "MyDisk a";
        o.workDir = work;
        Mount m("pellix", image, o);
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        EXPECT_FALSE(isMountPoint(users));
        EXPECT_EQ(m.unmount(), 0);
        EXPECT_FALSE(exists(work + "/MyDisk a"));
    }
    struct stat st;
    ASSERT_EQ(::stat(users.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::rmdir(users.c_str()), 0);
    for (const char* taken : {"MyDisk", "MyDisk a"}) {
        ASSERT_EQ(::mkdir((work + "/" + taken).c_str(), 0755), 0);
        writeFile(work + "/" + taken + "/keep", "x");
    }
    {
        Mount::Options o;
        o.madeDir = "MyDisk b";
        o.workDir = work;
        Mount m("pellix", image, o);
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        EXPECT_EQ(m.stop(SIGTERM), 0);
        EXPECT_FALSE(exists(work + "/MyDisk b"));
    }
    EXPECT_EQ(readFile(work + "/MyDisk/keep"), "x");
    EXPECT_EQ(readFile(work + "/MyDisk a/keep"), "x");

    // All 27 names taken: nothing is mounted.
    for (char s = 'b'; s <= 'z'; ++s) {
        std::string taken = work + "/MyDisk " + s;
        ASSERT_EQ(::mkdir(taken.c_str(), 0755), 0);
        writeFile(taken + "/keep", "x");
    }
    RunResult r = runProgram("pellix", {image, "-d"}, work);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pellix: vol.po: no mount point was given, and none could be made: " + work +
                         "/MyDisk and MyDisk a to MyDisk z are all taken\n");
}

// A mount point given on the command line is the user's: it stays after the daemon ends.
TEST(PellixStartup, KeepsAGivenMountPoint) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = makeVolume(dir, "Keep");
    for (int signal : {0, SIGTERM}) {
        SCOPED_TRACE(signal);
        Mount m("pellix", image);
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        EXPECT_EQ(signal ? m.stop(signal) : m.unmount(), 0);
        EXPECT_FALSE(isMountPoint(m.path()));
        EXPECT_TRUE(exists(m.path()));
    }
}

// Without "-d" or "-f" the daemon detaches: its first process ends at once with 0, the mount
// stays, and the detached daemon still removes the directory it made when it is unmounted.
TEST(PellixStartup, DetachesWithoutDebug) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = makeVolume(dir, "Detached");
    {
        // "-f" keeps it in the foreground: the process serves until it is unmounted.
        Mount::Options o;
        o.args = {"-f"};
        Mount m("pellix", image, o);
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        EXPECT_EQ(readFile(m.file("Hello")), "Hello, world\r");
        EXPECT_FALSE(m.exited());
        EXPECT_EQ(m.unmount(), 0);
        EXPECT_EQ(m.stderrText(), ""); // no trace without "-d"
    }
    Mount::Options o;
    o.args = {};
    o.madeDir = "Detached";
    Mount m("pellix", image, o);
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    for (int i = 0; i < 500 && !m.exited(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(m.exited());
    EXPECT_EQ(m.exitStatus(), 0);
    EXPECT_TRUE(exists(m.file("Hello")));
    m.unmount();
    EXPECT_TRUE(disappears(m.path()));
}

// Options that change nothing or that libfuse takes: "-v" is accepted; a mount without "-w" is
// read-only at the kernel, and "-r" makes it so beside "-w" too.
TEST(PellixStartup, AcceptedOptions) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = makeVolume(dir, "Options");
    struct Case {
        std::vector<std::string> args;
        std::string errStart;
        bool readOnly;
    } cases[] = {
        {{"-d", "-oformat=po"}, "", true},
        {{"-d", "-w", "-v"}, "", false},
        {{"-d", "-r"}, "", true},
        {{"-d", "-w", "-r"}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        Mount::Options o;
        o.args = c.args;
        Mount m("pellix", image, o);
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        EXPECT_EQ(readFile(m.file("Hello")), "Hello, world\r");
        EXPECT_EQ(m.stderrText().substr(0, c.errStart.size()), c.errStart);
        const std::string line = mountInfoLine(m.path());
        EXPECT_EQ(line.find(" ro,") != std::string::npos, c.readOnly) << line;
        EXPECT_EQ(m.unmount(), 0);
    }
}

// A signal sent the moment the mount appears, before the daemon may have started serving, still
// ends it cleanly: unmounted, its directory removed, exit status 0.
TEST(PellixStartup, SignalsRightAfterMountingUnmountCleanly) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = makeVolume(dir, "Quick");
    for (int round = 0; round < 10; ++round) {
        const int signal = round % 2 ? SIGINT : SIGTERM;
        SCOPED_TRACE(std::to_string(round) + " " + strsignal(signal));
        Mount::Options o;
        o.madeDir = "Quick";
        o.pollMilliseconds = 0;
        Mount m("pellix", image, o);
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        EXPECT_EQ(m.stop(signal), 0) << m.stderrText();
        EXPECT_FALSE(exists(m.path()));
    }
}

// The check of a partitioned image: every ProDOS partition, each under its number, or the one
// --partition names, before or after --check.
TEST(PellixStartup, CheckGoesThroughThePartitions) {
    TempDir dir;
    Tools::ProDOSBuilder sound("Sound", 280);
    sound.addFile("Hello", "Hello\r");
    Tools::ProDOSBuilder damaged("Damaged", 280);
    damaged.addFile("Hello", "Hello\r");
    std::vector<uint8_t> bad = damaged.build();
    bad[damaged.placement("Hello").entryAddress + 0x13] = 9; // blocks_used
    const std::string image = dir.file("card.hdv");
    const std::vector<uint8_t> bytes = apmImage({{"Apple_PRODOS", "One", sound.build()},
                                                 {"Apple_HFS", "Mac", hfsVolume(280, "Mac")},
                                                 {"Apple_PRODOS", "Three", bad}});
    writeFile(image, bytes.data(), bytes.size());
    const struct {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines; // parts of lines that must be there
    } cases[] = {
        {{"--check", image},
         1,
         {"card.hdv partition 1: sound: ", "card.hdv partition 3: NOT sound: "}},
        {{"--check", "--partition=1", image}, 0, {"card.hdv partition 1: sound: "}},
        {{"--partition=3", "--check", image}, 1, {"card.hdv partition 3: NOT sound: "}},
        {{"--check", image, "--partition=2"}, 1, {"card.hdv partition 2: holds no ProDOS volume"}},
        {{"--check", "--partition=9", image}, 1, {"card.hdv: has no partition 9"}},
        {{"--check", "--partition=x", image}, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const RunResult r = runProgram("pellix", c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const std::string& line : c.lines)
            EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        if (c.lines.empty()) {
            EXPECT_NE(r.err.find("pellix: "), std::string::npos) << r.err;
        }
    }
}
