// Sizes and counts an archive gives that pass its file or what the reader takes, refused with
// the file, the record and the figures named; and the archive read through the mapping it was
// opened with, in the parts needed, whatever the file does meanwhile.

#include "Device/BlockDevice.h"
#include "Device/SDKImage.h"
#include "File/MappedFile.h"
#include "NuFX/Archive.h"
#include "NuFX/NuFXException.h"
#include "NuFXTestArchive.h"
#include "support/Containers.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace nufxtest;

namespace {

std::shared_ptr<Device::BlockDevice> OpenMapped(MappedFile& file, const char* name) {
    testing::internal::CaptureStderr();
    try {
        auto device = Device::SDKImage::Open(&file, name);
        testing::internal::GetCapturedStderr();
        return device;
    } catch (...) {
        testing::internal::GetCapturedStderr();
        throw;
    }
}

// The bytes, with `hole` bytes the file does not store in place of the `skipped` at `at`.
void WriteSparse(const std::string& path, const std::string& bytes, size_t at, size_t skipped,
                 uint64_t hole) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string rest = bytes.substr(at + skipped);
    ASSERT_EQ(::pwrite(fd, bytes.data(), at, 0), static_cast<ssize_t>(at));
    ASSERT_EQ(::pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(at + hole)),
              static_cast<ssize_t>(rest.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(at + hole + rest.size())), 0);
    ASSERT_EQ(::close(fd), 0);
}

} // namespace

// Every case is one field changed in a small archive whose file is 4268 bytes: record 1 at 48,
// its disk thread's header at 124, the filename thread's 32 bytes at 140, the disk's at 172.
TEST(NuFXBounds, SizesPastTheFileOrTheReaderAreRefusedByName) {
    testsupport::TempDir dir;
    const std::string image = Text(4096, 41);
    const TestRecord good = DiskRecord("D", NuFX::kFormatUncompressed, image, image);
    const std::string base = BuildArchive({good});
    ASSERT_EQ(base.size(), 4268u);
    const size_t rec = kFirstRecord;
    const size_t nameHeader = ThreadHeaderAt(rec, good, 0);
    const size_t diskHeader = ThreadHeaderAt(rec, good, 1);
    auto damaged = [&](auto change) {
        std::string s = base;
        change(s);
        return s;
    };
    auto withCRC = [&](auto change) {
        return damaged([&](std::string& s) {
            change(s);
            FixRecordCRC(s, rec, good);
        });
    };
    TestRecord bigStore =
        DiskRecord("D", NuFX::kFormatDeflate, RandomBytes(80000, 42), image.substr(0, 4096));
    TestRecord longName = good;
    longName.threads[0].stored = std::string(70000, 'N');
    longName.threads[0].threadEOF = 70000;
    TestRecord shortStore =
        DiskRecord("D", NuFX::kFormatUncompressed, image.substr(0, 1024), image);
    const std::string tooMany =
        damaged([&](std::string& s) { Set32(s, rec + 0x0A, 5000); }) + std::string(90000, '\0');

    struct Case {
        const char* what;
        std::string bytes;
        NuFX::Error error;
        std::string message; // after "SDKImage::Open: PATH: "
    };
    const std::string truncated = "Archive is truncated: data runs past the end of the file";
    const std::string tooLarge = "The archive gives a size larger than the reader takes";
    const Case cases[] = {
        {"a thread count of 2^32 - 1",
         damaged([&](std::string& s) { Set32(s, rec + 0x0A, 0xFFFFFFFF); }), NuFX::kErrTruncated,
         truncated + " (record 1, at offset 48, has a header of 68719476780 bytes (4294967295 "
                     "threads), past the end of the 4268-byte file)"},
        {"5000 threads, their headers all in the file", tooMany, NuFX::kErrTooLarge,
         tooLarge + " (record 1, at offset 48, claims 5000 threads, more than the 4096 read)"},
        {"a header length of 65535", damaged([&](std::string& s) { Set16(s, rec + 6, 0xFFFF); }),
         NuFX::kErrTruncated,
         truncated + " (record 1's header of 65535 bytes, at offset 48, runs past the end of "
                     "the 4268-byte file)"},
        {"a header length short of the fixed fields",
         damaged([&](std::string& s) { Set16(s, rec + 6, 0x20); }), NuFX::kErrBadRecordHeader,
         "Invalid record header (record 1, at offset 48, gives a header of 32 bytes, fewer than "
         "the 58 of its fixed fields)"},
        {"an old filename of 65535 bytes",
         damaged([&](std::string& s) { Set16(s, rec + 0x3A, 0xFFFF); }), NuFX::kErrTruncated,
         truncated + " (record 1, at offset 48, has a header of 65627 bytes (2 threads), past "
                     "the end of the 4268-byte file)"},
        {"a disk thread storing 2^32 - 1 bytes",
         withCRC([&](std::string& s) { Set32(s, diskHeader + 12, 0xFFFFFFFF); }),
         NuFX::kErrTruncated,
         truncated + " (record 1, thread 2 stores 4294967295 bytes at offset 172, past the end "
                     "of the 4268-byte file)"},
        {"thread lengths that fit alone, not together",
         withCRC([&](std::string& s) { Set32(s, nameHeader + 12, 4096); }), NuFX::kErrTruncated,
         truncated + " (record 1, thread 2 stores 4096 bytes at offset 4236, past the end of "
                     "the 4268-byte file)"},
        {"three records announced, one there",
         [&] {
             std::string s = BuildArchive({FileRecord("A", "a")});
             Set32(s, 8, 3);
             Set16(s, 6, Crc16(s.substr(8, 40), 0));
             return s;
         }(),
         NuFX::kErrTruncated,
         truncated + " (record 2 would start at offset 173, but the 173-byte file ends first)"},
        {"80000 compressed bytes for a disk of 4096", BuildArchive({bigStore}), NuFX::kErrTooLarge,
         tooLarge + " (record 1, thread 2 stores 80000 compressed bytes for 4096 expanded, more "
                    "than the 73728 read for that)"},
        {"a filename thread of 70000 bytes", BuildArchive({longName}), NuFX::kErrTooLarge,
         tooLarge + " (record 1's filename thread claims a name of 70000 bytes, more than the "
                    "65535 read)"},
        {"fewer bytes stored as they are than the disk has", BuildArchive({shortStore}),
         NuFX::kErrSizeMismatch,
         "Uncompressed size differs from what the record says (record 1, thread 2 stores 1024 "
         "bytes as they are, for 4096 expanded)"},
        {"an unknown thread format", withCRC([&](std::string& s) { Set16(s, diskHeader + 2, 9); }),
         NuFX::kErrUnsupportedFormat, "Unsupported thread format (record 1, thread 2, format 9)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("x.sdk");
        testsupport::writeFile(path, c.bytes);
        try {
            testsupport::openQuietly(path, 0);
            ADD_FAILURE() << "opened";
        } catch (const NuFXException& e) {
            EXPECT_EQ(e.what(), "SDKImage::Open: " + path + ": " + c.message);
            EXPECT_EQ(e.error(), c.error);
        }
    }
    // The intact archive opens, so it is the one change that each case refuses.
    EXPECT_TRUE(testsupport::deviceBytes(*testsupport::openQuietly(
                    (testsupport::writeFile(dir.file("x.sdk"), base), dir.file("x.sdk")), 0)) ==
                image);
}

// The reader copies from the mapping under guard: a file cut after it was mapped gives a read
// error naming what is missing, at the master header or in the thread's data, and no SIGBUS.
TEST(NuFXBounds, AFileThatShrinksUnderTheReaderIsARefusalNotACrash) {
    testsupport::TempDir dir;
    const std::string image = RandomBytes(64 * 512, 43);
    const std::string bytes =
        BuildArchive({DiskRecord("D", NuFX::kFormatUncompressed, image, image)});
    struct Case {
        const char* what;
        off_t cut;
        std::string message;
    };
    const std::string gone = "Unable to read the archive (the file no longer holds the ";
    const std::string why = ": it shrank, or its disk failed, while it was read)";
    const Case cases[] = {
        {"cut to nothing", 0, gone + "176 bytes at offset 0" + why},
        {"cut after the first page", 4096, gone + "32768 bytes at offset 172" + why},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("x.sdk");
        testsupport::writeFile(path, bytes);
        MappedFile mapped(path.c_str(), File::ReadOnly);
        ASSERT_EQ(::truncate(path.c_str(), c.cut), 0);
        try {
            OpenMapped(mapped, "x.sdk");
            ADD_FAILURE() << "opened";
        } catch (const NuFXException& e) {
            EXPECT_EQ(e.what(), "SDKImage::Open: x.sdk: " + c.message);
            EXPECT_EQ(e.error(), NuFX::kErrFileRead);
        }
    }
}

// What is read is the file that was mapped: a file put in its place afterwards, under the same
// name, is not looked at.
TEST(NuFXBounds, TheArchiveReadIsTheFileMappedNotTheOneNowAtItsPath) {
    testsupport::TempDir dir;
    const std::string first = Text(16 * 512, 44), second = Text(8 * 512, 45);
    const std::string path = dir.file("disk.sdk");
    testsupport::writeFile(path, BuildArchive({DiskRecord("A", 0, first, first)}));
    testsupport::writeFile(dir.file("other"), BuildArchive({DiskRecord("B", 0, second, second)}));
    MappedFile mapped(path.c_str(), File::ReadOnly);
    ASSERT_EQ(std::rename(dir.file("other").c_str(), path.c_str()), 0);
    EXPECT_TRUE(testsupport::deviceBytes(*OpenMapped(mapped, path.c_str())) == first);
    EXPECT_TRUE(testsupport::deviceBytes(*testsupport::openQuietly(path, 0)) == second);
}

// Thousands of records and one of 4 GiB (a sparse file) before the disk: the disk opens, found
// in archive order with the thread numbering a walk through every record gives, and the large
// record's data are never read.
TEST(NuFXBounds, ManyAndLargeRecordsBeforeTheDisk) {
    testsupport::TempDir dir;
    const std::string image = Text(32 * 512, 46);
    std::vector<TestRecord> records;
    for (int i = 0; i < 2000; ++i)
        records.push_back(FileRecord("F" + std::to_string(i), Text(20, i)));
    TestRecord large = FileRecord("LARGE", "x");
    records.push_back(large);
    records.push_back(DiskRecord("D", NuFX::kFormatDeflate, ZlibDeflate(image), image));
    std::string bytes = BuildArchive(records);
    size_t at = kFirstRecord;
    for (int i = 0; i < 2000; ++i)
        at += BuildRecord(records[i]).size();
    const size_t header = ThreadHeaderAt(at, large, 1);
    const uint32_t claim = 0xFFFFFF00;
    Set32(bytes, header + 8, claim);
    Set32(bytes, header + 12, claim);
    FixRecordCRC(bytes, at, large);
    const std::string path = dir.file("many.shk");
    WriteSparse(path, bytes, ThreadHeaderAt(at, large, 2) + 32, 1, claim);

    EXPECT_TRUE(testsupport::deviceBytes(*testsupport::openQuietly(path, 0)) == image);

    std::unique_ptr<NuFX::Archive> archive;
    ASSERT_EQ(NuFX::Archive::OpenReadOnly(path.c_str(), archive), NuFX::kErrNone);
    const NuFX::Record* found = nullptr;
    const NuFX::Thread* thread = nullptr;
    ASSERT_EQ(archive->findThread(NuFX::kThreadIDDiskImage, found, thread), NuFX::kErrNone);
    EXPECT_EQ(found->index(), 2002u);
    EXPECT_EQ(thread->index, 2002u * 2);
    // Asked again, the record found is the one kept, not read and kept a second time.
    const NuFX::Record* again = nullptr;
    const NuFX::Thread* againThread = nullptr;
    ASSERT_EQ(archive->findThread(NuFX::kThreadIDDiskImage, again, againThread), NuFX::kErrNone);
    EXPECT_EQ(again, found);
    EXPECT_EQ(againThread, thread);
    const NuFX::Record* walked = nullptr;
    ASSERT_EQ(archive->record(2002, walked), NuFX::kErrNone);
    EXPECT_EQ(walked->threadAt(1)->index, thread->index);
    EXPECT_EQ(walked->threadAt(1)->offset, thread->offset);
    std::string data;
    EXPECT_EQ(Extract(*archive, thread->index, data), NuFX::kErrNone);
    EXPECT_TRUE(data == image);
    // A thread no record has, found after a walk through every record.
    EXPECT_EQ(archive->findThread(NuFX::ThreadID(NuFX::kClassData, 7), found, thread),
              NuFX::kErrThreadNotFound);
}
