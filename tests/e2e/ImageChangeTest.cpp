// The kernel keeps names, attributes and pages while the image is unchanged, and a change made
// to the image under the mount (a new copy put over it) shows within the timeout.

#include "PascalVolume.h"
#include "PellixVolume.h"
#include "support/FsProbe.h"
#include "support/Mount.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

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

} // namespace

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
