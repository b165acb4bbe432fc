// The daemons' session loop on a real mount of a small file system served from this process:
// requests that wait in the file system do not hold up the others, readers at once are served
// at once, and an unmount ends the loop well.
#include "bin/common/RequestLoop.h"
#include "support/Mount.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// How long anything here waits for what should happen at once on an idle machine.
constexpr auto kPatience = 30s;

// Files 2 to 1 + kFiles; a read of one of the first kBlocking waits until the test lets it go.
constexpr fuse_ino_t kFirstFile = 2;
constexpr unsigned kFiles = 8;
constexpr unsigned kBlocking = 6;
const char kContents[] = "contents\n";

struct Served {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    unsigned inside = 0; // reads waiting in the file system now
    unsigned mostInside = 0;
    bool waitedOut = false; // a blocked read waited for the test in vain
};
Served served;

fuse_ino_t fileNamed(const char* name) {
    unsigned n = 0;
    if (std::sscanf(name, "f%u", &n) != 1 || n >= kFiles ||
        std::string(name) != "f" + std::to_string(n))
        return 0;
    return kFirstFile + n;
}

void fill(fuse_ino_t ino, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_ino = ino;
    st->st_mode = ino == FUSE_ROOT_ID ? S_IFDIR | 0555 : S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = ino == FUSE_ROOT_ID ? 0 : sizeof kContents - 1;
}

void onLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    const fuse_ino_t ino = parent == FUSE_ROOT_ID ? fileNamed(name) : 0;
    if (!ino) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param entry;
    std::memset(&entry, 0, sizeof entry);
    entry.ino = ino;
    fill(ino, &entry.attr);
    fuse_reply_entry(req, &entry);
}

void onGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    struct stat st;
    fill(ino, &st);
    fuse_reply_attr(req, &st, 0);
}

void onOpen(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    // Every read comes here, none from the kernel's cache.
    fi->direct_io = 1;
    fuse_reply_open(req, fi);
}

void onRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    if (ino < kFirstFile + kBlocking) {
        std::unique_lock<std::mutex> lock(served.mutex);
        served.mostInside = std::max(served.mostInside, ++served.inside);
        served.changed.notify_all();
        if (!served.changed.wait_for(lock, kPatience, [] { return served.released; }))
            served.waitedOut = true;
        --served.inside;
    }
    const size_t length = sizeof kContents - 1;
    const size_t at = std::min(static_cast<size_t>(off), length);
    fuse_reply_buf(req, kContents + at, std::min(size, length - at));
}

class RequestLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        PELLIX_REQUIRE_FUSE();
        {
            std::lock_guard<std::mutex> lock(served.mutex);
            served.released = false;
            served.inside = served.mostInside = 0;
            served.waitedOut = false;
        }
        _mountPoint = _dir.file("mnt");
        ASSERT_EQ(::mkdir(_mountPoint.c_str(), 0755), 0);
        struct stat parent;
        ASSERT_EQ(::stat(_dir.path().c_str(), &parent), 0);

        // libfuse adds to the arguments it is given: they are freed at the end.
        for (const char* arg : {"loop_test", "-o", "fsname=looptest,subtype=looptest"})
            fuse_opt_add_arg(&_args, arg);
        fuse_lowlevel_ops ops;
        std::memset(&ops, 0, sizeof ops);
        ops.lookup = onLookup;
        ops.getattr = onGetattr;
        ops.open = onOpen;
        ops.read = onRead;
        _connection =
            std::make_unique<Daemon::FuseConnection>(_mountPoint.c_str(), &_args, ops, nullptr);
        ASSERT_TRUE(_connection->mounted());
        _loop = std::thread([this] {
            _status = Daemon::RequestLoop(*_connection).run();
            _ended = true;
        });

        const auto end = std::chrono::steady_clock::now() + kPatience;
        struct stat st;
        while (!(::stat(_mountPoint.c_str(), &st) == 0 && st.st_dev != parent.st_dev)) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the mount did not appear";
            std::this_thread::sleep_for(1ms);
        }
    }

    void TearDown() override {
        release();
        for (std::thread& t : _readers)
            t.join();
        if (_loop.joinable()) {
            // The unmount ends the loop, which then answers 0.
            EXPECT_EQ(::umount2(_mountPoint.c_str(), 0), 0) << std::strerror(errno);
            _loop.join();
            EXPECT_EQ(_status, 0);
        }
        _connection.reset();
        fuse_opt_free_args(&_args);
    }

    std::string read(unsigned file) {
        const std::string path = _mountPoint + "/f" + std::to_string(file);
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0)
            return "open: " + std::string(std::strerror(errno));
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        return n < 0 ? "read: " + std::string(std::strerror(errno))
                     : std::string(buffer, static_cast<size_t>(n));
    }

    // Reads `file` on a thread of its own, its bytes then in `into`.
    void readAside(unsigned file, std::string& into) {
        _readers.emplace_back([this, file, &into] { into = read(file); });
    }

    // Reads each of the files whose reads wait, all at once, their bytes then in `got`; false
    // when they did not all wait in the file system at the same time before any was let go.
    bool readAtOnce(std::vector<std::string>& got) {
        got.assign(kBlocking, "");
        for (unsigned i = 0; i < kBlocking; ++i)
            readAside(i, got[i]);
        const bool together = inside(kBlocking);
        release();
        for (std::thread& t : _readers)
            t.join();
        _readers.clear();
        return together;
    }

    // Waits until `count` reads wait in the file system; false when they did not come.
    static bool inside(unsigned count) {
        std::unique_lock<std::mutex> lock(served.mutex);
        return served.changed.wait_for(lock, kPatience, [&] { return served.inside >= count; });
    }

    static void release() {
        std::lock_guard<std::mutex> lock(served.mutex);
        served.released = true;
        served.changed.notify_all();
    }

    static bool waitedOut() {
        std::lock_guard<std::mutex> lock(served.mutex);
        return served.waitedOut;
    }

    testsupport::TempDir _dir;
    std::string _mountPoint;
    fuse_args _args = FUSE_ARGS_INIT(0, nullptr);
    std::unique_ptr<Daemon::FuseConnection> _connection;
    std::thread _loop;
    std::atomic<int> _status{-2};
    std::atomic<bool> _ended{false};
    std::vector<std::thread> _readers;
};

TEST_F(RequestLoopTest, ARequestThatWaitsHoldsUpNoOther) {
    std::string slow;
    readAside(0, slow);
    ASSERT_TRUE(inside(1));
    // Served while the first read still waits (the file system lets it go only afterwards).
    for (unsigned file : {kBlocking, kBlocking + 1, kBlocking})
        EXPECT_EQ(read(file), kContents) << "f" << file;
    struct stat st;
    EXPECT_EQ(::stat((_mountPoint + "/f" + std::to_string(kBlocking + 1)).c_str(), &st), 0);
    EXPECT_FALSE(waitedOut()) << "the other requests were served only once the first gave up";
    release();
    _readers.back().join();
    _readers.pop_back();
    EXPECT_EQ(slow, kContents);
}

TEST_F(RequestLoopTest, ReadersAtOnceAreServedAtOnce) {
    std::vector<std::string> got;
    EXPECT_TRUE(readAtOnce(got));
    EXPECT_FALSE(waitedOut());
    for (unsigned i = 0; i < kBlocking; ++i)
        EXPECT_EQ(got[i], kContents) << "f" << i;
}

// A daemon's ending signal is taken by the thread that runs the loop, whichever thread is
// reading then: after readers at once, that is usually one the loop started.
TEST_F(RequestLoopTest, AnEndingSignalEndsTheLoopWhicheverThreadReads) {
    std::vector<std::string> got;
    ASSERT_TRUE(readAtOnce(got));
    ASSERT_EQ(fuse_set_signal_handlers(_connection->session()), 0);
    ASSERT_EQ(::pthread_kill(_loop.native_handle(), SIGTERM), 0);
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!_ended && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    fuse_remove_signal_handlers(_connection->session());
    ASSERT_TRUE(_ended) << "the loop did not end on SIGTERM";
    _loop.join();
    EXPECT_EQ(_status, 0);
}

} // namespace
