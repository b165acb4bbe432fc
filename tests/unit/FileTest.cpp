#include "File/File.h"
#include "File/MappedFile.h"
#include "Pellix/Exception.h"
#include "Pellix/auto_array.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::TempDir;

namespace {

// Gives the error number of a POSIXException thrown by `f`, or 0 if nothing is thrown. `message`
// is written only on a throw, so a reused string keeps its earlier text; an exception of another
// type passes through to the test.
template <class F> int posixError(F&& f, std::string* message = nullptr) {
    try {
        f();
    } catch (const Pellix::POSIXException& e) {
        if (message)
            *message = e.what();
        return e.error();
    }
    return 0;
}

} // namespace

TEST(File, OpenMissingPath) {
    TempDir dir;
    std::string missing = dir.file("nope");
    std::string message;
    EXPECT_EQ(posixError([&] { File f(missing.c_str(), File::ReadOnly); }, &message), ENOENT);
    EXPECT_EQ(message, "File::File: open");

    // With `std::nothrow` the same failure leaves an invalid object holding -1, so the caller has
    // to ask `isValid()`.
    File quiet(missing.c_str(), File::ReadOnly, std::nothrow);
    EXPECT_FALSE(quiet.isValid());
    EXPECT_EQ(quiet.fd(), -1);
}

TEST(File, OwnershipTransfers) {
    TempDir dir;
    testsupport::writeFile(dir.file("a"), "abc");
    File a(dir.file("a").c_str(), File::ReadOnly);
    int fd = a.fd();
    ASSERT_GE(fd, 0);

    a.adopt(fd); // the descriptor it already owns: nothing is closed
    EXPECT_EQ(a.fd(), fd);
    EXPECT_GE(::fcntl(fd, F_GETFD), 0);

    // Constructing from a named `File` moves the descriptor out of it, so `a` must not be used as
    // an open file afterwards.
    File b(a);
    EXPECT_FALSE(a.isValid());
    EXPECT_EQ(b.fd(), fd);

    File c;
    c.swap(b);
    EXPECT_EQ(c.fd(), fd);
    EXPECT_FALSE(b.isValid());

    int raw = c.release();
    EXPECT_FALSE(c.isValid());
    EXPECT_GE(::fcntl(raw, F_GETFD), 0); // release does not close
    { File owner(raw); }
    // Nothing may open a descriptor between the closing block and this check, as the system could
    // hand out the same number again.
    EXPECT_LT(::fcntl(raw, F_GETFD), 0); // the destructor does
}

TEST(MappedFile, MapsRegularFilesOnly) {
    TempDir dir;
    std::string message;
    // A directory can be opened read-only, so the refusal comes from the mapping step, as the
    // message shows.
    EXPECT_EQ(posixError([&] { MappedFile m(dir.path().c_str(), File::ReadOnly); }, &message),
              ENODEV);
    EXPECT_EQ(message, "MappedFile::init");
    EXPECT_EQ(posixError([&] { MappedFile m("/dev/null", File::ReadOnly); }), ENODEV);

    MappedFile unopened(dir.file("missing").c_str(), File::ReadOnly, std::nothrow);
    EXPECT_FALSE(unopened.isValid());

    File invalid;
    EXPECT_EQ(posixError([&] { MappedFile m(invalid, File::ReadOnly, 512); }, &message), EBADF);
    EXPECT_EQ(message, "MappedFile::init");
}

TEST(MappedFile, CreateReplacesContentsWithZeros) {
    TempDir dir;
    std::string path = dir.file("img");
    // 3000 bytes of 'x' are longer than the 1024 asked for, so both a missing truncation and
    // leftover contents would show.
    testsupport::writeFile(path, std::string(3000, 'x'));
    auto created = MappedFile::Create(path.c_str(), 1024);
    ASSERT_TRUE(created->isValid());
    EXPECT_EQ(created->length(), 1024u);
    EXPECT_FALSE(created->readOnly());
    static_cast<unsigned char*>(created->address())[5] = 7;
    created->sync();
    created.reset();

    std::string contents = testsupport::readFile(path);
    ASSERT_EQ(contents.size(), 1024u);
    std::string expected(1024, '\0');
    expected[5] = 7; // writes go through the shared mapping to the file
    EXPECT_EQ(contents, expected);
}

// A sparse image mapped for writing gets the blocks its owner reserves, no more: on a full disk
// the reservation fails with ENOSPC, where a store into the mapping would later kill the process.
TEST(MappedFile, WritableSparseImagesGetTheRoomReserved) {
    TempDir dir;
    std::string path = dir.file("sparse");
    {
        File f(path.c_str(), O_RDWR | O_CREAT, 0644, std::nothrow);
        ASSERT_TRUE(f.isValid());
        ASSERT_EQ(::ftruncate(f.fd(), 1 << 20), 0);
    }
    {
        MappedFile mapped(path.c_str(), File::ReadWrite);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t{64} << 10);
        mapped.reserve(256 << 10);
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_GE(uint64_t(st.st_blocks) * 512, uint64_t{256} << 10);
        EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t{1} << 20);
        // Never past the file's end.
        mapped.reserve(size_t{1} << 30);
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 1 << 20);
    }

    // A file system too small for the image.
    TempDir small;
    if (::mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs (needs root): " << std::strerror(errno);
    std::string big = small.file("big.po");
    {
        File f(big.c_str(), O_RDWR | O_CREAT, 0644, std::nothrow);
        ASSERT_TRUE(f.isValid());
        ASSERT_EQ(::ftruncate(f.fd(), 4 << 20), 0);
    }
    {
        MappedFile mapped(big.c_str(), File::ReadWrite);
        EXPECT_NO_THROW(mapped.reserve(64 << 10));
        EXPECT_EQ(posixError([&] { mapped.reserve(4 << 20); }), ENOSPC);
    }
    // Read-only, nothing needs the room.
    MappedFile readOnly(big.c_str(), File::ReadOnly);
    EXPECT_NO_THROW(readOnly.reserve(4 << 20));
    ::umount2(small.path().c_str(), MNT_DETACH);
}

TEST(MappedFile, MovesAndSwaps) {
    TempDir dir;
    std::string path = dir.file("img");
    testsupport::writeFile(path, std::string(512, 'a'));
    MappedFile a(path.c_str(), File::ReadOnly);
    ASSERT_TRUE(a.isValid());
    EXPECT_TRUE(a.readOnly());
    // Kept to show that the later owners hold this very mapping and not a new one of the same
    // file.
    void* address = a.address();

    MappedFile b(a);
    EXPECT_FALSE(a.isValid());
    EXPECT_EQ(b.address(), address);
    EXPECT_EQ(b.length(), 512u);

    MappedFile c;
    c.adopt(b);
    EXPECT_FALSE(b.isValid());
    EXPECT_EQ(c.address(), address);
    c.swap(b);
    EXPECT_EQ(b.address(), address);
    EXPECT_FALSE(c.isValid());
    // Without a mapping the length is the largest `size_t`, not 0, so test `isValid()` before
    // using it as a bound.
    EXPECT_EQ(c.length(), static_cast<size_t>(-1));
    EXPECT_TRUE(c.readOnly());
    c.sync(); // unmapped: nothing to do
}

TEST(AutoArray, ResetKeepsTheSameArray) {
    unsigned char* p = new unsigned char[4]{1, 2, 3, 4};
    Pellix::auto_array<unsigned char> a(p);
    // Resetting to the pointer already held must not delete it, or the reads below would touch
    // freed memory.
    a.reset(p);
    EXPECT_EQ(a.get(), p);
    EXPECT_EQ(a[3], 4);
    unsigned char* q = a.release();
    EXPECT_EQ(a.get(), nullptr);
    a.reset(q);
    EXPECT_EQ(a.get(), q);
}
