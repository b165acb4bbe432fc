// An image file that shrinks while it is open (truncated, or a new copy written over it) must
// cost the reader its blocks, with EIO, never the process: every device of a mapped file reads
// and writes through guarded copies, and a writable image has its blocks reserved on the host
// disk when it opens.

#include "Cache/BlockCache.h"
#include "Device/BlockDevice.h"
#include "Device/DavexDiskImage.h"
#include "Device/DiskCopy42Image.h"
#include "Device/UniversalDiskImage.h"
#include "File/MappedFile.h"
#include "File/MappedMemory.h"
#include "Pascal/FileEntry.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Exception.h"
#include "support/TestData.h"
#include "tools/lib/PascalBuilder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::TempDir;

namespace {

constexpr unsigned kBlocks = 64;     // eight DOS tracks
constexpr unsigned kKeptBlocks = 16; // the first two tracks, in either order

struct Container {
    const char* name;
    unsigned type;
    size_t header; // bytes before the first block
};

const Container kContainers[] = {
    {"po", Device::kImageTypeProDOSOrder, 0},
    {"do", Device::kImageTypeDOSOrder, 0},
    {"2mg", Device::kImageType2IMG, Device::UniversalDiskImage::kHeaderLength},
    {"dc42", Device::kImageTypeDC42, Device::DiskCopy42Image::kHeaderLength},
    {"dvx", Device::kImageTypeDavex, Device::DavexDiskImage::kHeaderLength},
};

std::vector<unsigned char> blockPattern(unsigned block, unsigned seed) {
    std::vector<unsigned char> v(Device::kBlockSize);
    for (unsigned i = 0; i < v.size(); ++i)
        v[i] = static_cast<unsigned char>(1 + (i * 7 + block * 13 + seed * 31) % 251);
    return v;
}

std::string makeImage(const TempDir& dir, const Container& c) {
    const std::string path = dir.file(std::string("image.") + c.name);
    auto device = Device::BlockDevice::Create(path.c_str(), "SHRINK", kBlocks, c.type);
    if (!device)
        throw std::runtime_error("no device made");
    for (unsigned b = 0; b < kBlocks; ++b)
        device->write(b, blockPattern(b, 1).data());
    device->sync();
    return path;
}

void resize(const std::string& path, off_t size) {
    ASSERT_EQ(::truncate(path.c_str(), size), 0) << std::strerror(errno);
}

// A block read that fails says EIO; one that succeeds holds `expected` or, past the file's end
// but still inside its last page, zeros. Returns 1 for data, 0 for zeros, -1 for EIO.
int readOutcome(std::function<void(unsigned char*)> read,
                const std::vector<unsigned char>& expected) {
    unsigned char got[Device::kBlockSize];
    std::memset(got, 0xEE, sizeof got);
    try {
        read(got);
    } catch (const Pellix::Exception& e) {
        EXPECT_EQ(e.error(), EIO) << e.what();
        return -1;
    }
    if (std::memcmp(got, expected.data(), sizeof got) == 0)
        return 1;
    for (unsigned char byte : got)
        if (byte != 0) {
            ADD_FAILURE() << "neither the block's bytes nor zeros";
            return 2;
        }
    return 0;
}

} // namespace

// Every container over a file cut to its first two tracks, then to nothing: the device and its
// cache read what is left and answer EIO (or zeros, in the last page) for the rest.
TEST(ImageShrink, ReadsPastTheNewEndAnswerEIO) {
    for (const Container& c : kContainers) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = makeImage(dir, c);
        auto device = Device::BlockDevice::Open(path.c_str(), File::ReadOnly, c.type);
        ASSERT_TRUE(device);
        auto cache = device->createBlockCache();

        resize(path, static_cast<off_t>(c.header + kKeptBlocks * Device::kBlockSize));
        for (unsigned b = 0; b < kBlocks; ++b) {
            SCOPED_TRACE(b);
            const auto expected = blockPattern(b, 1);
            int fromDevice =
                readOutcome([&](unsigned char* out) { device->read(b, out); }, expected);
            int fromCache = readOutcome([&](unsigned char* out) { cache->read(b, out); }, expected);
            if (b < kKeptBlocks) {
                EXPECT_EQ(fromDevice, 1);
                EXPECT_EQ(fromCache, 1);
            } else {
                EXPECT_LE(fromDevice, 0);
                EXPECT_LE(fromCache, 0);
            }
            // A block two pages past the end can only fault.
            if (b >= kKeptBlocks + 16) {
                EXPECT_EQ(fromDevice, -1);
                EXPECT_EQ(fromCache, -1);
            }
        }

        // Runs of blocks, as the Pascal engine reads a file's whole blocks: those the file still
        // holds, then one reaching past its end, then ones past the device's end.
        std::vector<unsigned char> run(size_t(kBlocks) * Device::kBlockSize);
        cache->read(0, kKeptBlocks, run.data());
        for (unsigned b = 0; b < kKeptBlocks; ++b)
            EXPECT_EQ(std::memcmp(run.data() + size_t(b) * 512, blockPattern(b, 1).data(), 512), 0)
                << b;
        try {
            cache->read(0, kBlocks, run.data());
            ADD_FAILURE() << "a run past the file's end was read";
        } catch (const Pellix::Exception& e) {
            EXPECT_EQ(e.error(), EIO) << e.what();
        }
        EXPECT_THROW(cache->read(kBlocks - 1, 2, run.data()), Pellix::Exception);
        EXPECT_THROW(cache->read(1, UINT_MAX, run.data()), Pellix::Exception);

        resize(path, 0);
        // A fresh cache: a pooled one may still hold the blocks it read before.
        cache = device->createBlockCache();
        for (unsigned b = 0; b < kBlocks; ++b) {
            unsigned char out[Device::kBlockSize];
            EXPECT_EQ(
                readOutcome([&](unsigned char* o) { device->read(b, o); }, blockPattern(b, 1)), -1)
                << b;
            EXPECT_THROW(cache->read(b, out), Pellix::POSIXException) << b;
        }
    }
}

// `cp` of a shorter image over an open one: the blocks the new file holds read as its bytes,
// the others answer EIO or zeros, and a writable image refuses stores past the end alike.
TEST(ImageShrink, NewShorterCopyOverAnOpenImage) {
    for (File::FileFlags flags : {File::ReadOnly, File::ReadWrite}) {
        SCOPED_TRACE(flags == File::ReadOnly ? "read-only" : "read-write");
        TempDir dir;
        const Container& po = kContainers[0];
        const std::string path = makeImage(dir, po);
        auto device = Device::BlockDevice::Open(path.c_str(), flags, po.type);
        ASSERT_TRUE(device);

        std::string replacement;
        for (unsigned b = 0; b < 8; ++b) {
            const auto bytes = blockPattern(b, 2);
            replacement.append(bytes.begin(), bytes.end());
        }
        testsupport::writeFile(path, replacement); // opens with O_TRUNC, as cp does

        for (unsigned b = 0; b < kBlocks; ++b) {
            SCOPED_TRACE(b);
            int outcome =
                readOutcome([&](unsigned char* out) { device->read(b, out); }, blockPattern(b, 2));
            EXPECT_EQ(outcome, b < 8 ? 1 : -1);
        }
        if (flags == File::ReadWrite) {
            const auto bytes = blockPattern(40, 3);
            try {
                device->write(40, bytes.data());
                ADD_FAILURE() << "a store past the end was accepted";
            } catch (const Pellix::Exception& e) {
                EXPECT_EQ(e.error(), EIO) << e.what();
            }
            struct stat st;
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_size, static_cast<off_t>(replacement.size()));
            // Blocks the file still holds are written as ever.
            device->write(3, bytes.data());
            EXPECT_EQ(testsupport::readFile(path).substr(3 * 512, 512),
                      std::string(bytes.begin(), bytes.end()));
        }
    }
}

// A changed DiskCopy image rewrites its checksum when it closes; the file cut to nothing by then
// leaves the checksum unwritten, reported, and the process running.
TEST(ImageShrink, DiskCopyChecksumOfAVanishedFile) {
    TempDir dir;
    const Container& dc = kContainers[3];
    const std::string path = makeImage(dir, dc);
    {
        auto device = Device::BlockDevice::Open(path.c_str(), File::ReadWrite, dc.type);
        ASSERT_TRUE(device);
        device->write(5, blockPattern(5, 9).data());
        resize(path, 0);
        testing::internal::CaptureStderr();
        device.reset();
        EXPECT_NE(testing::internal::GetCapturedStderr().find("checksum not updated"),
                  std::string::npos);
    }
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

// The Pascal engine over a mapped image whose files are cut off: reading them fails with EIO.
TEST(ImageShrink, PascalFilesPastTheNewEnd) {
    TempDir dir;
    const std::string path = dir.file("pascal.po");
    Tools::PascalBuilder b("CUT", 280);
    b.addFile("FIRST", 5, std::string(3000, 'a'));
    b.addFile("LATER", 5, std::string(3000, 'b')).gapBefore = 100;
    b.write(path);
    auto device = Device::BlockDevice::Open(path.c_str(), File::ReadOnly, 0);
    auto volume = Pascal::VolumeEntry::Open(device);
    ASSERT_EQ(volume->fileCount(), 2u);
    auto first = volume->fileAtIndex(0);
    auto later = volume->fileAtIndex(1);
    auto expectEIO = [](Pascal::FileEntry& file) {
        uint8_t buffer[100];
        try {
            file.read(buffer, sizeof buffer, 0);
            ADD_FAILURE() << "a read of a vanished file succeeded";
        } catch (const Pellix::Exception& e) {
            EXPECT_EQ(e.error(), EIO) << e.what();
        }
    };
    resize(path, 32 * 512); // the directory and FIRST stay, LATER lies far past the end
    uint8_t buffer[3000];
    ASSERT_EQ(first->read(buffer, sizeof buffer, 0), sizeof buffer);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), sizeof buffer), std::string(3000, 'a'));
    expectEIO(*later);
    resize(path, 0);
    expectEIO(*first);
}

// Faulting and sound copies on many threads at once each get their own outcome.
TEST(MappedMemory, FaultsOnManyThreadsStayApart) {
    TempDir dir;
    const std::string path = dir.file("two-pages");
    const long page = ::sysconf(_SC_PAGESIZE);
    testsupport::writeFile(path, std::string(static_cast<size_t>(2 * page), 'x'));
    MappedFile file(path.c_str(), File::ReadOnly);
    resize(path, page); // the second page is gone
    const unsigned char* base = static_cast<const unsigned char*>(file.address());

    std::atomic<unsigned> wrong{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // The mask a fault found is the mask after it, whatever the handler ran with.
            sigset_t before, after;
            sigemptyset(&before);
            sigaddset(&before, SIGUSR1);
            pthread_sigmask(SIG_BLOCK, &before, nullptr);
            pthread_sigmask(SIG_BLOCK, nullptr, &before);
            for (unsigned i = 0; i < 2000; ++i) {
                unsigned char out[64];
                const bool gone = (i + t) % 2 == 1;
                try {
                    MappedMemory::Copy(out, base + (gone ? page : 0) + i % 64, sizeof out, "test");
                    if (gone || out[0] != 'x' || out[63] != 'x')
                        ++wrong;
                } catch (const Pellix::POSIXException& e) {
                    if (!gone || e.error() != EIO)
                        ++wrong;
                }
            }
            pthread_sigmask(SIG_BLOCK, nullptr, &after);
            for (int sig = 1; sig < 32; ++sig)
                if (sigismember(&before, sig) != sigismember(&after, sig))
                    ++wrong;
        });
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0u);
}

// Only the guarded copies are forgiven: any other load of a vanished page still ends the
// process, as it did before the handler was there.
TEST(MappedMemoryDeathTest, AnUnguardedLoadStillFaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string path = dir.file("one-page");
    const long page = ::sysconf(_SC_PAGESIZE);
    testsupport::writeFile(path, std::string(static_cast<size_t>(2 * page), 'x'));
    MappedFile file(path.c_str(), File::ReadOnly);
    MappedMemory::Install();
    resize(path, 0);
    const volatile unsigned char* p = static_cast<const unsigned char*>(file.address());
    EXPECT_DEATH((void)p[page], "");
}

// A writable image on a host disk without room for it: refused when it is made or opened for
// writing, with ENOSPC, rather than a store faulting later. Needs a small tmpfs (root).
TEST(ImageShrink, FullHostDiskRefusesWritableImages) {
    TempDir dir;
    const std::string mnt = dir.file("small");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mnt};

    // Made on it: 4 MiB do not fit in 1 MiB.
    const std::string made = mnt + "/made.po";
    try {
        Device::BlockDevice::Create(made.c_str(), "FULL", 8192, Device::kImageTypeProDOSOrder);
        ADD_FAILURE() << "a 4 MiB image was made on a 1 MiB disk";
    } catch (const Pellix::Exception& e) {
        EXPECT_EQ(e.error(), ENOSPC) << e.what();
        EXPECT_NE(std::string(e.what()).find("reserve"), std::string::npos) << e.what();
    }
    ::unlink(made.c_str());

    // A sparse image copied there: it reads and opens, but gets no room for all its blocks; a
    // volume that spans a part of it gets that part.
    const std::string sparse = mnt + "/sparse.po";
    {
        int fd = ::open(sparse.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 4 << 20), 0);
        ::close(fd);
    }
    {
        auto device = Device::BlockDevice::Open(sparse.c_str(), File::ReadWrite, 0);
        ASSERT_TRUE(device);
        unsigned char block[Device::kBlockSize] = {};
        try {
            device->write(8000, block);
            ADD_FAILURE() << "a sparse 4 MiB image took a write on a 1 MiB disk";
        } catch (const Pellix::Exception& e) {
            EXPECT_EQ(e.error(), ENOSPC) << e.what();
        }
        EXPECT_NO_THROW(device->reserve(280));
        EXPECT_NO_THROW(device->write(279, block));
    }
    {
        auto device = Device::BlockDevice::Open(sparse.c_str(), File::ReadOnly, 0);
        ASSERT_TRUE(device);
        unsigned char out[Device::kBlockSize];
        device->read(8000, out);
        EXPECT_EQ(out[0], 0);
    }
    ::unlink(sparse.c_str());

    // One that fits is reserved whole at its first write, so every later store has its room.
    const std::string fits = mnt + "/fits.po";
    {
        int fd = ::open(fits.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 512 << 10), 0);
        ::close(fd);
    }
    auto device = Device::BlockDevice::Open(fits.c_str(), File::ReadWrite, 0);
    ASSERT_TRUE(device);
    device->write(0, blockPattern(0, 4).data());
    struct stat st;
    ASSERT_EQ(::stat(fits.c_str(), &st), 0);
    EXPECT_GE(static_cast<off_t>(st.st_blocks) * 512, st.st_size);
    // The rest of the disk filled by someone else does not take the image's blocks.
    const std::string filler = mnt + "/filler";
    {
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::vector<char> chunk(65536, 'f');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        ::close(fd);
    }
    for (unsigned b = 0; b < device->blocks(); ++b)
        device->write(b, blockPattern(b, 4).data());
    device->sync();
    unsigned char out[Device::kBlockSize];
    device->read(1000, out);
    EXPECT_EQ(std::memcmp(out, blockPattern(1000, 4).data(), sizeof out), 0);
}
