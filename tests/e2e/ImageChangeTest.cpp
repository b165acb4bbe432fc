// The kernel keeps names, attributes and pages while the image is unchanged, and a change made
// to the image under the mount (a new copy put over it) shows within the timeout.

#include "PascalVolume.h"
#include "PellixVolume.h"
#include "support/FsProbe.h"
#include "support/Mount.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;

namespace {

std::vector<std::string> listing(const std::string& path) {
    int error = 0;
    return entryNames(readDirectory(path, 4096, &error));
}

std::vector<uint8_t> volumeWith(const std::string& name, const std::string& text) {
    Tools::ProDOSBuilder b("Changing", 280);
    b.addFile(name, text);
    return b.build();
}

// A bound, not a limit: long enough for a busy machine. How soon a change shows is measured by
// the benchmark.
constexpr double kBound = 60;

// Waits, boundedly, for `done` to hold; how long it took.
double secondsUntil(const std::function<bool()>& done, double limit = kBound) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const double spent =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (done() || spent > limit)
            return spent;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The independent check of a ProDOS volume, from the shared tools; -1 when they are absent.
int independentCheck(const std::string& image) {
    const std::string tools = testDataDir().empty() ? "" : testDataDir() + "/../tools";
    if (tools.empty() || ::access((tools + "/prodoscheck.py").c_str(), R_OK) != 0)
        return -1;
    return shell("python3 " + quoted(tools + "/prodoscheck.py") + " " + quoted(image) +
                 " >/dev/null");
}

// Threads that keep files open on a mount and go on writing to them and making new ones, each
// step answered or refused; between two steps they can be held, their files still open, so
// that an outside change falls between two of the mount's changes.
class Writers {
public:
    Writers(const std::string& mount, unsigned count) {
        for (unsigned i = 0; i < count; ++i)
            _threads.emplace_back([this, mount, i] { run(mount, i); });
    }
    ~Writers() {
        _stop = true;
        _hold = false;
        for (std::thread& t : _threads)
            t.join();
    }
    // Holds every writer between two steps; true once they all wait.
    bool hold() {
        _hold = true;
        return secondsUntil([&] { return _held == _threads.size(); }) < kBound;
    }
    void release() {
        _since = 0;
        _refusedSince = 0;
        _otherErrors = 0;
        _hold = false;
    }
    // Since the last release: the steps taken, those refused with EROFS, and any other failure.
    unsigned takenSince() const { return _since - _refusedSince - _otherErrors; }
    unsigned refusedSince() const { return _refusedSince; }
    unsigned otherErrorsSince() const { return _otherErrors; }

private:
    void run(const std::string& mount, unsigned i) {
        const std::string name = mount + "/W" + std::to_string(i);
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT, 0644);
        const std::string block(700, static_cast<char>('a' + i));
        for (unsigned step = 0; fd >= 0 && !_stop; ++step) {
            if (_hold) {
                ++_held;
                while (_hold)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                --_held;
                continue;
            }
            bool done;
            if (step % 8 == 7) {
                const std::string made =
                    mount + "/N" + std::to_string(i) + "." + std::to_string(step);
                const int nfd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                done = nfd >= 0 && ::write(nfd, block.data(), 100) == 100;
                const int error = errno;
                if (nfd >= 0)
                    ::close(nfd);
                errno = error;
            } else {
                done = ::pwrite(fd, block.data(), block.size(), (step % 40) * 700) ==
                       static_cast<ssize_t>(block.size());
            }
            const int error = errno;
            ++_since;
            if (!done && error == EROFS)
                ++_refusedSince;
            else if (!done)
                ++_otherErrors;
        }
        if (fd >= 0)
            ::close(fd);
    }

    std::vector<std::thread> _threads;
    std::atomic<bool> _stop{false}, _hold{false};
    std::atomic<unsigned> _held{0}, _since{0}, _refusedSince{0}, _otherErrors{0};
};

} // namespace

// Another program writes the image of a writable mount while it is in use (an emulator writing
// its disk in place, a new copy put over it): the mount's own state no longer describes the
// image, so it takes no more changes, says so once, and leaves the other program's volume as
// that program wrote it.
TEST(ImageChange, AWritableMountTakesNoChangeOnceAnotherProgramWroteItsImage) {
    PELLIX_REQUIRE_FUSE();
    const struct {
        const char* name;
        const char* command; // writes OTHER over IMAGE
    } cases[] = {
        {"in place", "dd if=\"$OTHER\" of=\"$IMAGE\" bs=4096 conv=notrunc status=none"},
        {"a new copy", "cp \"$OTHER\" \"$IMAGE\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string image = dir.file("image.po");
        const std::string other = dir.file("other.po");
        Tools::ProDOSBuilder("Blank", 1600).write(image);
        Tools::ProDOSBuilder b("Outside", 1600);
        b.addFile("EMU.DATA", std::string(20000, 'e'));
        b.write(other);
        const std::string outside = readFile(other);

        Mount::Options o;
        o.args = {"-f", "-w"};
        Mount m("pellix", image, o);
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        writeFile(m.file("FIRST"), std::string("first\n"));
        {
            Writers writers(m.path(), 4);
            ASSERT_TRUE(secondsUntil([&] { return writers.takenSince() >= 40; }) < kBound);
            ASSERT_TRUE(writers.hold());
            ASSERT_EQ(
                shell("OTHER=" + quoted(other) + "; IMAGE=" + quoted(image) + "; " + c.command), 0);
            writers.release();
            EXPECT_LT(secondsUntil([&] { return writers.refusedSince() >= 40; }), kBound);
            EXPECT_EQ(writers.takenSince(), 0u);
            EXPECT_EQ(writers.otherErrorsSince(), 0u);
        }
        // A change by this mount's own name is refused too, and a read still answers.
        EXPECT_NE(::mkdir(m.file("NEW.DIR").c_str(), 0755), 0);
        EXPECT_EQ(errno, EROFS);
        EXPECT_EQ(m.unmount(), 0) << m.stderrText();
        const std::string log = m.stderrText();
        const std::string line = "changed by another program";
        const size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;

        EXPECT_TRUE(readFile(image) == outside) << "the other program's volume was changed";
        checkVolume(image);
        const int independent = independentCheck(image);
        if (independent < 0)
            std::printf("the independent check is absent: only pellix --check ran\n");
        else
            EXPECT_EQ(independent, 0);
    }
}

TEST(ImageChange, ANewCopyOverTheImageShowsWithinTheTimeout) {
    PELLIX_REQUIRE_FUSE();
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool relative; // the image named from the daemon's working directory
    } cases[] = {
        {"timeout=0", {"-d", "-o", "timeout=0"}, false},
        {"timeout=1", {"-d", "-o", "timeout=1"}, false},
        // Detached, the daemon leaves the directory the relative name is relative to.
        {"detached, relative image", {"-o", "timeout=1"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string image = dir.file("changing.po");
        const std::vector<uint8_t> before = volumeWith("Before", "old contents\r");
        writeFile(image, before.data(), before.size());
        Mount::Options o;
        o.args = c.args;
        if (c.relative)
            o.workDir = dir.path();
        Mount m("pellix", c.relative ? "changing.po" : image, o);
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        EXPECT_EQ(listing(m.path()), std::vector<std::string>{"Before"});
        EXPECT_EQ(readFile(m.file("Before")), "old contents\r");

        // As cp does it: the same file, cut to nothing and written again.
        const std::vector<uint8_t> after = volumeWith("After", "new contents, longer\r");
        writeFile(image, after.data(), after.size());
        const double took =
            secondsUntil([&] { return listing(m.path()) == std::vector<std::string>{"After"}; });
        EXPECT_EQ(listing(m.path()), std::vector<std::string>{"After"});
        EXPECT_EQ(readFile(m.file("After")), "new contents, longer\r");
        std::printf("%s: the change showed after %.3f s\n", c.name, took);
        EXPECT_EQ(m.unmount(), 0) << m.stderrText();
    }
}

TEST(ImageChange, APascalVolumeIsLoadedAgainWhenItsImageChanges) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("changing.po");
    auto volumeWith = [&](const std::string& name, const std::string& data) {
        Tools::PascalBuilder b("CHANGE", 280);
        b.addFile(name, 5, data);
        b.write(image);
    };
    volumeWith("BEFORE", "old data");
    Mount m("pellix_pascal", image, pascaltest::foreground());
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    EXPECT_EQ(readFile(m.file("BEFORE")), "old data");

    volumeWith("AFTER", "new data, longer");
    auto shown = [&] {
        const std::vector<std::string> names = listing(m.path());
        return std::find(names.begin(), names.end(), "AFTER") != names.end();
    };
    const double took = secondsUntil(shown);
    EXPECT_TRUE(shown()) << "after " << took << " s";
    EXPECT_EQ(readFile(m.file("AFTER")), "new data, longer");
    EXPECT_EQ(m.unmount(), 0) << m.stderrText();
}
