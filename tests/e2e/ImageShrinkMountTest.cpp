// The image file changes under a mount while readers run: it is truncated, or a new, shorter
// image is copied over it (cp opens it with O_TRUNC, so it is empty for a moment). The daemon
// must keep serving: every read answers data or EIO, never a dead mount (ENOTCONN), and the
// unmount ends the daemon with exit status 0.

#include "PascalVolume.h"
#include "PellixVolume.h"

#include "support/Mount.h"
#include "support/TestData.h"
#include "tools/lib/PascalBuilder.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::Mount;
using testsupport::TempDir;

namespace {

enum class Change { Truncate, CopyShorter };

const char* changeName(Change c) {
    return c == Change::Truncate ? "truncated" : "shorter copy written over it";
}

// What a file of the mount must hold while the image is as it was made.
using Files = std::map<std::string, std::string>;

// Readers that go over every file until told to stop, each read in pieces straight to the
// daemon (O_DIRECT), with a listing of the root now and then. Before the image changes every
// answer must be exact; after it, data or EIO (and for names, ENOENT, ENOTDIR or EISDIR too).
class Readers {
public:
    Readers(const std::string& root, const Files& files, unsigned threads)
        : _root(root), _files(files.begin(), files.end()) {
        for (unsigned t = 0; t < threads; ++t)
            _threads.emplace_back([this, t] { run(t); });
    }

    ~Readers() { join(); }

    // Waits (bounded) until every reader has finished `rounds` rounds since the last call.
    bool waitForRounds(unsigned rounds) {
        const unsigned target = _rounds.load() + rounds * static_cast<unsigned>(_threads.size());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (_rounds.load() < target) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    void markChanged() { _changed = true; }

    void join() {
        _stop = true;
        for (std::thread& th : _threads)
            if (th.joinable())
                th.join();
    }

    std::vector<std::string> problems() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _problems;
    }
    unsigned eioAnswers() const { return _eio.load(); }

private:
    void report(const std::string& what) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_problems.size() < 20)
            _problems.push_back(what);
    }

    // An errno a reader may see once the image has changed.
    static bool acceptable(int error, bool name) {
        // A name may now lead anywhere the new bytes say, a directory included; a file opened
        // before may be gone from a volume the daemon loaded again (the kernel asks its size
        // anew on a read).
        return error == EIO || error == ENOENT || (name && (error == ENOTDIR || error == EISDIR));
    }

    void run(unsigned t) {
        std::vector<char> buffer(70000);
        for (unsigned round = 0; !_stop; ++round) {
            const bool before = !_changed;
            std::vector<std::string> wrong; // only wrong if the image had not changed yet
            for (size_t k = 0; k < _files.size(); ++k) {
                const auto& [name, bytes] = _files[(k + t + round) % _files.size()];
                const std::string path = _root + "/" + name;
                int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
                if (fd < 0) {
                    note(errno, true, name + ": open", wrong);
                    continue;
                }
                const size_t piece = 1 + (t * 977 + round * 131 + k * 17) % buffer.size();
                std::string got;
                for (;;) {
                    ssize_t n = ::pread(fd, buffer.data(), piece, static_cast<off_t>(got.size()));
                    if (n < 0) {
                        note(errno, false, name + ": read", wrong);
                        break;
                    }
                    if (n == 0)
                        break;
                    got.append(buffer.data(), static_cast<size_t>(n));
                    if (got.size() > bytes.size() + (1u << 20))
                        break; // a size read from a changed image may be anything
                }
                ::close(fd);
                if (got != bytes)
                    wrong.push_back(name + ": wrong bytes");
            }
            if (round % 3 == t % 3) {
                int error = 0;
                testsupport::readDirectory(_root, 4096, &error);
                if (error != 0)
                    note(error, true, "listing", wrong);
            }
            // The round ran wholly before the change only if it is still unchanged now.
            if (before && !_changed)
                for (const std::string& w : wrong)
                    report("before the change: " + w);
            ++_rounds;
        }
    }

    void note(int error, bool name, const std::string& what, std::vector<std::string>& wrong) {
        if (error == EIO)
            ++_eio;
        if (!acceptable(error, name))
            report(what + ": " + std::strerror(error)); // never right, changed or not
        else
            wrong.push_back(what + ": " + std::strerror(error));
    }

    const std::string _root;
    const std::vector<std::pair<std::string, std::string>> _files;
    std::vector<std::thread> _threads;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _changed{false};
    std::atomic<unsigned> _rounds{0};
    std::atomic<unsigned> _eio{0};
    mutable std::mutex _mutex;
    std::vector<std::string> _problems;
};

// Writes `bytes` over `path` the way cp does: a truncating open, then pieces.
void copyOver(const std::string& path, const std::vector<uint8_t>& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, std::min<size_t>(16384, bytes.size() - done));
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

std::vector<uint8_t> readBytes(const std::string& path) {
    const std::string s = testsupport::readFile(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Runs the readers, changes the image under them, lets them go on, and checks the mount.
void changeUnderReaders(Mount& m, const std::string& image, const Files& files, Change change,
                        const std::vector<uint8_t>& shorter) {
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    Readers readers(m.path(), files, 6);
    ASSERT_TRUE(readers.waitForRounds(2)) << "the readers did not get going";

    readers.markChanged();
    if (change == Change::Truncate) {
        struct stat st;
        ASSERT_EQ(::stat(image.c_str(), &st), 0);
        // Keeps the boot blocks and the start of the volume directory, cuts the files.
        ASSERT_EQ(::truncate(image.c_str(), 4096), 0) << std::strerror(errno);
    } else {
        copyOver(image, shorter);
    }
    ASSERT_TRUE(readers.waitForRounds(3)) << "the readers stopped making progress";
    readers.join();

    for (const std::string& p : readers.problems())
        ADD_FAILURE() << p;
    // Cut short, the image no longer holds what the readers ask for: some of them must have met
    // that. A shorter copy is a sound volume, which a daemon that follows the change may serve
    // before any reader meets a missing block.
    if (change == Change::Truncate) {
        EXPECT_GT(readers.eioAnswers(), 0u) << "no read ever met the missing part of the image";
    }
    EXPECT_FALSE(m.exited()) << "the daemon ended: " << m.exitStatus() << "\n"
                             << m.stderrText().substr(0, 4000);
    struct statvfs sv;
    EXPECT_EQ(::statvfs(m.path().c_str(), &sv), 0) << std::strerror(errno);
    EXPECT_EQ(m.unmount(), 0) << m.stderrText().substr(0, 4000);
}

class ImageShrinkMount : public ::testing::TestWithParam<Change> {};

} // namespace

TEST_P(ImageShrinkMount, PellixKeepsServing) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("fixture.po");
    Tools::ProDOSBuilder builder("Fixture", pellixtest::kVolumeBlocks);
    pellixtest::buildVolume(builder, image);
    Files files;
    unsigned seed = 1;
    for (const pellixtest::PlainFile& f : pellixtest::plainFiles())
        files[f.name] = pellixtest::text(pellixtest::pattern(f.size, seed++));
    files["Many/F1001"] = "entry 1\r";
    files["Many/Inner/Deep/Leaf"] = "leaf\r";

    Tools::ProDOSBuilder small("Other", 280);
    small.addFile("Tree.Big", pellixtest::pattern(20000, 99));
    small.addFile("Many/F1001", "other\r");
    const std::string other = dir.file("other.po");
    small.write(other);

    Mount m("pellix", image);
    SCOPED_TRACE(changeName(GetParam()));
    changeUnderReaders(m, image, files, GetParam(), readBytes(other));
}

TEST_P(ImageShrinkMount, PellixPascalKeepsServing) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    Tools::PascalBuilder builder("BIG", 1600);
    Files files;
    for (unsigned i = 0; i < 6; ++i) {
        const std::string data = testsupport::patternString(20000 + i * 9000, 60 + i);
        const std::string name = "DATA" + std::to_string(i);
        builder.addFile(name, 5, data);
        files[name] = data;
        const std::string text = pascaltest::lines(3 + i, 70 + i);
        builder.addText("NOTE" + std::to_string(i) + ".TEXT", text);
        files["NOTE" + std::to_string(i) + ".TEXT"] = text;
    }
    const std::string image = dir.file("big.po");
    builder.write(image);

    Tools::PascalBuilder small("SMALL", 280);
    small.addFile("DATA0", 5, testsupport::patternString(3000, 5));
    const std::string other = dir.file("small.po");
    small.write(other);

    Mount m("pellix_pascal", image, pascaltest::foreground());
    SCOPED_TRACE(changeName(GetParam()));
    changeUnderReaders(m, image, files, GetParam(), readBytes(other));
}

INSTANTIATE_TEST_SUITE_P(Changes, ImageShrinkMount,
                         ::testing::Values(Change::Truncate, Change::CopyShorter),
                         [](const ::testing::TestParamInfo<Change>& info) {
                             return info.param == Change::Truncate ? "Truncated"
                                                                   : "ShorterCopyOverIt";
                         });

// A file whose index block the image still holds but whose data it does not: pellix replies to
// such a read straight from the image's mapping, and the kernel's copy of the missing pages
// fails. The read answers EIO and the daemon goes on.
TEST(ImageShrinkMountInPlace, ReplyFromMissingPagesAnswersEIO) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("fixture.po");
    Tools::ProDOSBuilder builder("Fixture", pellixtest::kVolumeBlocks);
    pellixtest::buildVolume(builder, image);
    const Tools::ProDOSPlacement sap = builder.placement("Sap.Full");
    ASSERT_EQ(sap.storageType, 2u);

    Mount m("pellix", image);
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    const std::string path = m.file("Sap.Full");
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::vector<char> buffer(65536);
    ASSERT_EQ(::pread(fd, buffer.data(), buffer.size(), 65536), 65536);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()),
              pellixtest::text(pellixtest::pattern(131072, 6)).substr(65536));

    // Up to the page that holds the index block: the file's later data blocks are gone.
    const off_t keep = ((sap.keyPointer + 1) * 512 + 4095) / 4096 * 4096;
    ASSERT_EQ(::truncate(image.c_str(), keep), 0);
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        EXPECT_EQ(::pread(fd, buffer.data(), buffer.size(), 65536), -1) << attempt;
        EXPECT_EQ(errno, EIO) << std::strerror(errno);
    }
    ::close(fd);
    EXPECT_FALSE(m.exited()) << m.stderrText().substr(0, 4000);
    EXPECT_EQ(m.unmount(), 0) << m.stderrText().substr(0, 4000);
}
