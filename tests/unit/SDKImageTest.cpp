#include "Device/SDKImage.h"
#include "Device/BlockDevice.h"
#include "Device/MemoryImage.h"
#include "File/MappedFile.h"
#include "NuFX/NuFXException.h"
#include "NuFXTestArchive.h"
#include "support/Containers.h"
#include "support/Sha256.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <regex>

using namespace nufxtest;

namespace {

// Opens quietly; the extraction line goes to `err`.
std::shared_ptr<Device::BlockDevice> OpenSDK(const std::string& path, std::string* err = nullptr) {
    // GoogleTest allows one stderr capture at a time, so the capture has to end on both the normal
    // and the throwing path, or the next call would abort the run.
    testing::internal::CaptureStderr();
    std::shared_ptr<Device::BlockDevice> device;
    try {
        device = Device::SDKImage::Open(path.c_str());
    } catch (...) {
        std::string text = testing::internal::GetCapturedStderr();
        if (err)
            *err = text;
        // Rethrows the same exception object, so callers can still tell a reader error from other
        // failures by its type.
        throw;
    }
    std::string text = testing::internal::GetCapturedStderr();
    if (err)
        *err = text;
    return device;
}

// The probe works on a mapped file, so the bytes go to disk first. This overload answers with a
// bool where the other one throws.
bool Probe(const std::string& bytes) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("p"), bytes);
    MappedFile file(dir.file("p").c_str(), File::ReadOnly);
    return Device::SDKImage::Validate(&file, std::nothrow);
}

std::string Disk(uint32_t seed, size_t blocks) {
    return Text(blocks * 512, seed);
}

// The sizes the extraction lines report.
std::vector<std::string> ExtractedSizes(const std::string& err) {
    std::vector<std::string> sizes;
    // Matches the full line up to its newline and captures only the digits. One entry results per
    // line, so comparing the list checks how many extractions ran as well as their sizes.
    std::regex line("Extracted disk image \\(([0-9]+) bytes\\) into memory\n");
    for (std::sregex_iterator i(err.begin(), err.end(), line), end; i != end; ++i)
        sizes.push_back((*i)[1]);
    return sizes;
}

// The names in a directory, but . and ..
std::vector<std::string> Listing(const char* path) {
    // A directory that cannot be opened gives an empty list, the same as an empty directory.
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path)) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        ::closedir(d);
    }
    // Directory order is unspecified; sorting lets callers compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Runs body in a child with private, empty tmpfs mounts on /tmp and /dev/shm (a mount
// namespace of its own), so that what it leaves there can be counted, whatever other tests do
// meanwhile. The child's exit status: 0 for success; 10 when there is no private namespace.
int InPrivateTmp(const std::function<int()>& body) {
    // Returns -1 if the fork or the wait fails or a signal ends the child. The body must not
    // return 10 itself, since callers take that as a reason to skip.
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // The order matters: first a mount namespace of its own, then every mount made private,
        // and only then the tmpfs mounts. Without the second step, mounts under a shared root
        // would spread to the parent's namespace and cover the real /tmp.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) != 0 ||
            ::mount("tmpfs", "/dev/shm", "tmpfs", 0, nullptr) != 0)
            ::_exit(10);
        // The child inherits stderr, so it is silenced here. Leaving by _exit skips the exit
        // handlers and the flushing of stdio buffers copied from the parent, which would otherwise
        // run or print twice.
        std::freopen("/dev/null", "w", stderr);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Called in the forked child, where a GoogleTest failure would be recorded in the child's memory
// and lost. A file that cannot be created is passed over, and the open that follows then fails.
void WriteBytes(const char* path, const std::string& bytes) {
    FILE* f = std::fopen(path, "w");
    if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

} // namespace

TEST(SDKImageProbe, SignaturesAndLengths) {
    const std::string nufx = "\x4E\xF5\x46\xE9\x6C\xE5";
    // Only three of the 128 header bytes are set, so acceptance cannot rest on any other header
    // field.
    std::string binaryII(128, '\0');
    binaryII[0] = 0x0A;
    binaryII[1] = 0x47;
    binaryII[2] = 0x4C;
    struct Case {
        const char* what;
        std::string bytes;
        bool accepted;
    };
    // At least one byte must follow the signature: 6 bytes are refused and 7 accepted, and behind
    // a Binary II header 134 are refused while 184 pass. The signature counts only at offset 0 or
    // 128, so the same bytes at offset 60 or 1 are refused.
    const Case cases[] = {
        {"bare signature and one more byte", nufx + "x", true},
        {"bare signature alone", nufx, false},
        {"Binary II header, signature and more", binaryII + nufx + std::string(50, '\0'), true},
        {"Binary II header and the signature alone (134 bytes)", binaryII + nufx, false},
        {"short file that starts like Binary II", binaryII.substr(0, 60) + nufx + "x", false},
        {"signature one byte off", std::string(1, '\0') + nufx + "xx", false},
        {"a flat image", std::string(512 * 4, '\0'), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Probe(c.bytes), c.accepted) << c.what;

    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("flat"), std::string(1024, '\0'));
    MappedFile flat(dir.file("flat").c_str(), File::ReadOnly);
    try {
        Device::SDKImage::Validate(&flat);
        ADD_FAILURE() << "a flat image passed";
    } catch (const Pellix::Exception& e) {
        EXPECT_STREQ(e.what(), "SDKImage::Validate: Invalid file format.");
    }
    // With no file at all, the overload that does not throw answers false.
    EXPECT_FALSE(Device::SDKImage::Validate(nullptr, std::nothrow));
}

TEST(SDKImageOpen, ByProbeExtensionAndType) {
    testsupport::TempDir dir;
    std::string image = Disk(1, 280);
    // A whole number of blocks long, so that the flat-image probe would take it too.
    std::string bytes = BuildArchive({DiskRecord("D", 0, image, image)});
    // Rounds up to the next multiple of 512, for instance 1000 to 1511 / 512 * 512 = 1024. The
    // zeros added after the last record must not upset the reader.
    bytes.resize((bytes.size() + 511) / 512 * 512, '\0');
    for (const char* name : {"noext", "disk.sdk", "disk.SHK"})
        testsupport::writeFile(dir.file(name), bytes);
    MappedFile probed(dir.file("noext").c_str(), File::ReadOnly);
    EXPECT_EQ(Device::BlockDevice::ImageType(&probed, 0), Device::kImageTypeSDK);
    // The upper-case name shows that the extension is matched regardless of case.
    EXPECT_EQ(Device::BlockDevice::ImageType(dir.file("disk.SHK").c_str(), 0),
              Device::kImageTypeSDK);

    struct Case {
        const char* name;
        unsigned type;
    };
    // The rows reach the same image by content, by extension and by a type given outright; type 0
    // leaves the choice to detection.
    const Case cases[] = {{"noext", 0}, {"disk.sdk", 0}, {"noext", Device::kImageTypeSDK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        auto device = Device::BlockDevice::Open(dir.file(c.name).c_str(), File::ReadOnly, c.type);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(device);
        EXPECT_EQ(device->blocks(), 280u);
        EXPECT_TRUE(device->readOnly());
        // A plain comparison inside EXPECT_TRUE keeps 143360 bytes of image out of the failure
        // message, which EXPECT_EQ would print.
        EXPECT_TRUE(testsupport::deviceBytes(*device) == image);
        EXPECT_THROW(device->write(0, image.data()), Pellix::Exception);
    }
}

TEST(SDKImageOpen, RealArchivesGiveTheManifestImageOrError) {
    PELLIX_REQUIRE_TESTDATA();
    int checked = 0;
    for (const testsupport::Json* e : testsupport::manifestEntries("container", "sdk")) {
        std::string image = (*e)["image"].asString();
        SCOPED_TRACE(image);
        std::string path = testsupport::testDataPath(image);
        if ((*e)["expect_open"].asBool()) {
            testing::internal::CaptureStderr();
            auto device = Device::BlockDevice::Open(path.c_str(), File::ReadOnly, 0);
            testing::internal::GetCapturedStderr();
            ASSERT_TRUE(device);
            EXPECT_EQ(device->blocks() * 512.0, (*e)["sdk_disk_size"].asNumber());
            EXPECT_EQ(testsupport::sha256Hex(testsupport::deviceBytes(*device)),
                      (*e)["sdk_disk_sha256"].asString());
        } else {
            try {
                OpenSDK(path);
                ADD_FAILURE() << "opened";
            } catch (const NuFXException& x) {
                ADD_FAILURE() << "reader error " << x.what() << ": " << x.errorString();
            } catch (const Pellix::Exception& x) {
                EXPECT_STREQ(x.what(), "SDKImage::FindThread: a ShrinkIt archive of files, not of "
                                       "a disk image: extract them with nulib2 -x");
            }
        }
        ++checked;
    }
    EXPECT_GE(checked, 7);
}

TEST(SDKImageOpen, FirstDiskImageThreadInArchiveOrderWins) {
    testsupport::TempDir dir;
    // The images are 8, 16 and 4 blocks long, so picking the wrong thread shows in the length
    // alone.
    std::string a = Disk(2, 8), b = Disk(3, 16), c = Disk(4, 4);
    TestRecord twoDisks = DiskRecord("AB", 0, a, a);
    twoDisks.threads.push_back(DataThread(1, 0, b, b, 0));
    struct Case {
        const char* what;
        std::vector<TestRecord> records;
        std::string expected;
    };
    // The first row shows that a data fork is passed over and that the earlier of two disk records
    // wins; the second applies the same order to threads inside one record.
    const Case cases[] = {
        {"a data fork first, then a disk",
         {FileRecord("README", "hello"), DiskRecord("A", 0, a, a), DiskRecord("C", 0, c, c)},
         a},
        {"two disk threads in one record", {twoDisks}, a},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.what);
        std::string path = dir.file("x.sdk");
        testsupport::writeFile(path, BuildArchive(cs.records));
        auto device = OpenSDK(path);
        EXPECT_TRUE(testsupport::deviceBytes(*device) == cs.expected);
    }
}

TEST(SDKImageOpen, EachOpenExtractsAfreshIntoMemory) {
    testsupport::TempDir dir;
    std::string image = Disk(5, 64);
    std::string path = dir.file("x.sdk");
    testsupport::writeFile(path, BuildArchive({DiskRecord("D", 0, image, image)}, true));
    std::string err1, err2;
    auto first = OpenSDK(path, &err1);
    auto second = OpenSDK(path, &err2);
    // 64 blocks of 512 bytes make 32768. Each open must print exactly one line, so the second
    // cannot have reused the first one's copy silently.
    EXPECT_EQ(ExtractedSizes(err1), std::vector<std::string>{"32768"}) << err1;
    EXPECT_EQ(ExtractedSizes(err2), std::vector<std::string>{"32768"}) << err2;
    // Two copies, neither of which changes the other nor can be written.
    EXPECT_NE(first->blockData(0), second->blockData(0));
    EXPECT_TRUE(testsupport::deviceBytes(*first) == image);
    EXPECT_TRUE(testsupport::deviceBytes(*second) == image);
    EXPECT_TRUE(first->readOnly());
    EXPECT_THROW(first->write(0, image.data()), Pellix::Exception);
}

// Archives that claim more than a disk can be are refused before anything is extracted, with
// the claim and the limit in the message, however small the archive itself; within the limit
// the claim is held to the memory available.
TEST(SDKImageOpen, ClaimsPastWhatADiskCanBeAreRefused) {
    testsupport::TempDir dir;
    // Builds an archive whose claimed size has nothing to do with its contents: extraType carries
    // the block count and storageType the block size, and their product is the claim. A count of
    // 65537 claims 33554944 bytes while only 100 are stored.
    auto claiming = [](uint32_t blocks, size_t stored, uint16_t blockSize = 512) {
        TestRecord r = DiskRecord("BIG", 6, RandomBytes(stored, blocks), std::string());
        r.extraType = blocks;
        r.storageType = blockSize;
        return BuildArchive({r});
    };
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    const std::string limit = "more than the limit of 33554432 bytes (65536 blocks)";
    // The 8388608-block claim is exactly 2^32 bytes, which would wrap to 0 in 32-bit arithmetic
    // and slip under the limit. The last row, 4294967295 * 65535, needs 64 bits as well, and its
    // message gives no block count.
    const Case cases[] = {
        {"a tiny archive claiming 1,048,576 blocks", claiming(1048576, 356),
         "SDKImage::Open: the archive's disk image claims 536870912 bytes (1048576 blocks), " +
             limit},
        {"4 MB claiming 8,388,608 blocks", claiming(8388608, 4 << 20),
         "SDKImage::Open: the archive's disk image claims 4294967296 bytes (8388608 blocks), " +
             limit},
        {"one block past the limit", claiming(65537, 100),
         "SDKImage::Open: the archive's disk image claims 33554944 bytes (65537 blocks), " + limit},
        {"the largest claim a record can make, 65535-byte blocks",
         claiming(0xFFFFFFFF, 100, 0xFFFF),
         "SDKImage::Open: the archive's disk image claims 281470681677825 bytes, " + limit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("big.sdk");
        testsupport::writeFile(path, c.bytes);
        try {
            OpenSDK(path);
            ADD_FAILURE() << "opened";
        } catch (const Pellix::POSIXException& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.error(), EFBIG);
        }
    }
    // Headers take 172 bytes and the stored data 356, so 528 bytes of archive claim 512 MiB.
    EXPECT_EQ(claiming(1048576, 356).size(), 528u);

    // At the limit the claim is accepted and the data decides: here it does not expand.
    testsupport::writeFile(dir.file("full.sdk"), claiming(65536, 100));
    // A count of exactly 65536 passes the size check, so the error has to come from the reader,
    // which finds that the random bytes are not valid deflate data.
    try {
        OpenSDK(dir.file("full.sdk"));
        ADD_FAILURE() << "opened";
    } catch (const NuFXException& e) {
        EXPECT_EQ(e.what(), "SDKImage::Open: " + dir.file("full.sdk") +
                                ": Compressed data is damaged (record 1, thread 2, deflate)");
    }

    // Past any memory there could be, but not past the limit given: refused for the memory.
    try {
        // The claim is one below the limit passed in, so only the memory check can refuse it. The
        // amount available differs between machines, hence the pattern in the expected message.
        Device::MemoryImage::CheckClaim("Here", "this", UINT64_MAX - 1, UINT64_MAX);
        ADD_FAILURE() << "accepted";
    } catch (const Pellix::POSIXException& e) {
        EXPECT_TRUE(std::regex_match(e.what(), std::regex("Here: this claims 18446744073709551614 "
                                                          "bytes, more than the [0-9]+ bytes of "
                                                          "memory available")))
            << e.what();
        EXPECT_EQ(e.error(), ENOMEM);
    }
}

TEST(SDKImageOpen, FailuresCarryTheirMessageAndCode) {
    testsupport::TempDir dir;
    std::string image = Disk(6, 8);
    TestRecord good = DiskRecord("D", 0, image, image);
    std::string base = BuildArchive({good});
    const size_t rec = kFirstRecord;
    const size_t diskHeader = ThreadHeaderAt(rec, good, 1);
    auto damaged = [&](auto change) {
        std::string s = base;
        change(s);
        return s;
    };
    TestRecord odd = DiskRecord("D", 0, image.substr(0, 768), image.substr(0, 768));
    odd.storageType = 256;
    odd.extraType = 3;

    struct Case {
        const char* what;
        std::string bytes; // empty: no file at all
        bool nufx;         // a reader failure, with its code, named for the file
        NuFX::Error error;
        const char* message;
    };
    const Case cases[] = {
        {"missing archive", "", true, NuFX::kErrFileOpen,
         "Unable to open the archive (No such file or directory)"},
        {"master header CRC", damaged([](std::string& s) { s[0x10] ^= 1; }), true,
         NuFX::kErrBadMasterHeaderCRC, "Bad master header CRC"},
        {"record header CRC", damaged([&](std::string& s) { s[rec + 0x20] ^= 1; }), true,
         NuFX::kErrBadRecordHeaderCRC, "Bad record header CRC (record 1, at offset 48)"},
        {"thread data past the end", base.substr(0, base.size() - 1), true, NuFX::kErrTruncated,
         "Archive is truncated: data runs past the end of the file (record 1, thread 2 stores "
         "4096 bytes at offset 172, past the end of the 4267-byte file)"},
        {"thread CRC", damaged([&](std::string& s) {
             Set16(s, diskHeader + 6, 0x4242);
             FixRecordCRC(s, rec, good);
         }),
         true, NuFX::kErrBadThreadCRC, "Bad thread CRC (record 1, thread 2, stored as is)"},
        {"file records only", BuildArchive({FileRecord("A", "a"), FileRecord("B", "b")}), false,
         NuFX::kErrNone,
         "SDKImage::FindThread: a ShrinkIt archive of files, not of a disk image: extract them "
         "with nulib2 -x"},
        {"image not a whole number of blocks", BuildArchive({odd}), false, NuFX::kErrNone,
         "ProDOSOrderDiskImage::Validate: Invalid file format."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("x.sdk");
        ::unlink(path.c_str());
        if (!c.bytes.empty())
            testsupport::writeFile(path, c.bytes);
        try {
            OpenSDK(path);
            ADD_FAILURE() << "opened";
        } catch (const NuFXException& e) {
            EXPECT_TRUE(c.nufx);
            EXPECT_EQ(e.what(), "SDKImage::Open: " + path + ": " + c.message);
            EXPECT_EQ(e.error(), c.error);
            EXPECT_STREQ(e.errorString(), NuFX::ErrorText(c.error));
        } catch (const Pellix::Exception& e) {
            EXPECT_FALSE(c.nufx);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// A failed or successful open leaves nothing in /tmp, in TMPDIR or in /dev/shm.
TEST(SDKImageOpen, NoTemporaryFileOutlivesOpen) {
    std::string image = Disk(7, 16);
    TestRecord good = DiskRecord("D", 0, image, image);
    std::string ok = BuildArchive({good});
    std::string badCRC = ok;
    // Alters the thread CRC and then repairs the record CRC, so the headers pass and the failure
    // arises only once the thread's data is being checked.
    Set16(badCRC, ThreadHeaderAt(kFirstRecord, good, 1) + 6, 0x4242);
    FixRecordCRC(badCRC, kFirstRecord, good);
    TestRecord odd = DiskRecord("D", 0, image.substr(0, 768), image.substr(0, 768));
    odd.storageType = 256;
    odd.extraType = 3;

    struct Case {
        const char* what;
        std::string bytes;
        bool opens;
    };
    const Case cases[] = {
        {"extraction fails midway", badCRC, false},
        {"extracted image is refused", BuildArchive({odd}), false},
        {"open succeeds", ok, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The body works on the child's copy of these variables, so nothing it sets is seen here;
        // only the returned number comes back.
        int status = InPrivateTmp([&] {
            ::mkdir("/tmp/tmpdir", 0700);
            ::setenv("TMPDIR", "/tmp/tmpdir", 1);
            WriteBytes("/tmp/archive.sdk", c.bytes);
            bool opened = false;
            // Declared outside the try block so that a successfully opened device is still held
            // while the directories are listed: even a live image may not have a file there.
            std::shared_ptr<Device::BlockDevice> device;
            try {
                device = Device::SDKImage::Open("/tmp/archive.sdk");
                opened = device && testsupport::deviceBytes(*device) == image;
            } catch (...) {
            }
            if (opened != c.opens)
                return 1;
            // The comparison is exact, so the archive and the directory made for TMPDIR must be
            // the only entries, in sorted order.
            bool clean = Listing("/tmp") == std::vector<std::string>{"archive.sdk", "tmpdir"} &&
                         Listing("/tmp/tmpdir").empty() && Listing("/dev/shm").empty();
            return clean ? 0 : 2;
        });
        if (status == 10)
            GTEST_SKIP() << "no private mount namespace here (needs root)";
        EXPECT_EQ(status, 0) << "1: the open went the wrong way; 2: something was left";
    }
}

// A process stopped by SIGINT, SIGTERM or SIGKILL at several moments of a large extraction
// leaves nothing behind: the extractor opens the archive over and over, reporting each open,
// and is stopped before its first open, during its first, and after a few.
TEST(SDKImageOpen, StoppingTheProcessLeavesNothingBehind) {
    // A full-size disk of text, deflated: large enough that an extraction takes a while.
    std::string image = Disk(8, 65536);
    std::string stored = ZlibDeflate(image, 1);
    ASSERT_FALSE(stored.empty());
    std::string archive = BuildArchive({DiskRecord("BIG", 6, stored, image)});
    struct Case {
        int signal;
        int opensFirst; // -1: stopped as soon as the extractor runs
    };
    std::vector<Case> cases;
    // Three signals at three moments give nine cases, run one after another in the same private
    // /tmp.
    for (int signal : {SIGINT, SIGTERM, SIGKILL})
        for (int opens : {-1, 0, 3})
            cases.push_back({signal, opens});
    int status = InPrivateTmp([&] {
        WriteBytes("/tmp/archive.sdk", archive);
        for (const Case& c : cases) {
            int pipes[2];
            if (::pipe(pipes) != 0)
                return 3;
            // This second fork happens inside the private namespace, so the extractor sees the
            // same /tmp that is listed after it has been stopped.
            pid_t pid = ::fork();
            if (pid < 0)
                return 3;
            if (pid == 0) {
                ::close(pipes[0]);
                ::setenv("TMPDIR", "/tmp", 1);
                char mark = 'r';
                (void)!::write(pipes[1], &mark, 1);
                // The loop has no exit of its own: it ends when the signal arrives or an open
                // fails.
                for (;;) {
                    try {
                        auto device = Device::SDKImage::Open("/tmp/archive.sdk");
                    } catch (...) {
                        ::_exit(4);
                    }
                    mark = 'o';
                    (void)!::write(pipes[1], &mark, 1);
                }
            }
            ::close(pipes[1]);
            // With this side's copy of the write end closed, a read returns 0 once the extractor
            // is gone, and the loop below breaks instead of waiting for ever. Counting starts at
            // -1: a target of -1 reads nothing, 0 reads the start byte, and 3 reads that byte and
            // three more.
            char mark = 0;
            // The first byte says the extractor runs; each further one, an open done.
            for (int seen = -1; seen < c.opensFirst;)
                if (::read(pipes[0], &mark, 1) == 1)
                    ++seen;
                else
                    break;
            ::kill(pid, c.signal);
            // The wait has to finish before the directories are listed, because until then the
            // extractor may still be running.
            int childStatus = 0;
            ::waitpid(pid, &childStatus, 0);
            ::close(pipes[0]);
            // True only when the signal itself ended the process; an extractor that exits with a
            // status of its own gives 5.
            if (!WIFSIGNALED(childStatus))
                return 5;
            // TMPDIR is /tmp itself here, so the archive must be the only entry left.
            if (Listing("/tmp") != std::vector<std::string>{"archive.sdk"} ||
                !Listing("/dev/shm").empty())
                return 2;
        }
        return 0;
    });
    if (status == 10)
        GTEST_SKIP() << "no private mount namespace here (needs root)";
    EXPECT_EQ(status, 0) << "2: something was left; 4: an open failed; 5: the signal did not stop "
                            "the extractor";
}
