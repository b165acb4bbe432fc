#include "Device/SDKImage.h"
#include "Device/BlockDevice.h"
#include "File/MappedFile.h"
#include "NuFX/NuFXException.h"
#include "NuFXTestArchive.h"
#include "support/Sha256.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>

using namespace nufxtest;

namespace {

std::string ReadDevice(Device::BlockDevice& device) {
    std::string data(static_cast<size_t>(device.blocks()) * 512, '\0');
    for (unsigned b = 0; b < device.blocks(); ++b)
        device.read(b, &data[static_cast<size_t>(b) * 512]);
    return data;
}

// Opens quietly; the extraction line goes to `err`.
std::shared_ptr<Device::BlockDevice> OpenSDK(const std::string& path, std::string* err = nullptr) {
    testing::internal::CaptureStderr();
    std::shared_ptr<Device::BlockDevice> device;
    try {
        device = Device::SDKImage::Open(path.c_str());
    } catch (...) {
        std::string text = testing::internal::GetCapturedStderr();
        if (err)
            *err = text;
        throw;
    }
    std::string text = testing::internal::GetCapturedStderr();
    if (err)
        *err = text;
    return device;
}

bool Probe(const std::string& bytes) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("p"), bytes);
    MappedFile file(dir.file("p").c_str(), File::ReadOnly);
    return Device::SDKImage::Validate(&file, std::nothrow);
}

std::string Disk(uint32_t seed, size_t blocks) {
    return Text(blocks * 512, seed);
}

std::vector<std::string> ExtractedNames(const std::string& err) {
    std::vector<std::string> names;
    std::regex line("Extracted disk image to (\\S+)\n");
    for (std::sregex_iterator i(err.begin(), err.end(), line), end; i != end; ++i)
        names.push_back((*i)[1]);
    return names;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

TEST(SDKImageProbe, SignaturesAndLengths) {
    const std::string nufx = "\x4E\xF5\x46\xE9\x6C\xE5";
    std::string binaryII(128, '\0');
    binaryII[0] = 0x0A;
    binaryII[1] = 0x47;
    binaryII[2] = 0x4C;
    struct Case {
        const char* what;
        std::string bytes;
        bool accepted;
    };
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
    EXPECT_FALSE(Device::SDKImage::Validate(nullptr, std::nothrow));
}

TEST(SDKImageOpen, ByProbeExtensionAndType) {
    testsupport::TempDir dir;
    std::string image = Disk(1, 280);
    // A whole number of blocks long, so that the flat-image probe would take it too.
    std::string bytes = BuildArchive({DiskRecord("D", 0, image, image)});
    bytes.resize((bytes.size() + 511) / 512 * 512, '\0');
    for (const char* name : {"noext", "disk.sdk", "disk.SHK"})
        testsupport::writeFile(dir.file(name), bytes);
    MappedFile probed(dir.file("noext").c_str(), File::ReadOnly);
    EXPECT_EQ(Device::BlockDevice::ImageType(&probed, 0), Device::kImageTypeSDK);
    EXPECT_EQ(Device::BlockDevice::ImageType(dir.file("disk.SHK").c_str(), 0),
              Device::kImageTypeSDK);

    struct Case {
        const char* name;
        unsigned type;
    };
    const Case cases[] = {{"noext", 0}, {"disk.sdk", 0}, {"noext", Device::kImageTypeSDK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        auto device = Device::BlockDevice::Open(dir.file(c.name).c_str(), File::ReadOnly, c.type);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(device);
        EXPECT_EQ(device->blocks(), 280u);
        EXPECT_TRUE(device->readOnly());
        EXPECT_TRUE(ReadDevice(*device) == image);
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
            EXPECT_EQ(testsupport::sha256Hex(ReadDevice(*device)),
                      (*e)["sdk_disk_sha256"].asString());
        } else {
            try {
                OpenSDK(path);
                ADD_FAILURE() << "opened";
            } catch (const NuFXException& x) {
                ADD_FAILURE() << "reader error " << x.what() << ": " << x.errorString();
            } catch (const Pellix::Exception& x) {
                EXPECT_STREQ(x.what(), "SDKImage::FindThread: not a disk image");
            }
        }
        ++checked;
    }
    EXPECT_GE(checked, 7);
}

TEST(SDKImageOpen, FirstDiskImageThreadInArchiveOrderWins) {
    testsupport::TempDir dir;
    std::string a = Disk(2, 8), b = Disk(3, 16), c = Disk(4, 4);
    TestRecord twoDisks = DiskRecord("AB", 0, a, a);
    twoDisks.threads.push_back(DataThread(1, 0, b, b, 0));
    struct Case {
        const char* what;
        std::vector<TestRecord> records;
        std::string expected;
    };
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
        EXPECT_TRUE(ReadDevice(*device) == cs.expected);
    }
}

TEST(SDKImageOpen, EachOpenExtractsAfreshAndLeavesNoFileBehind) {
    testsupport::TempDir dir;
    std::string image = Disk(5, 64);
    std::string path = dir.file("x.sdk");
    testsupport::writeFile(path, BuildArchive({DiskRecord("D", 0, image, image)}, true));
    std::string err1, err2;
    auto first = OpenSDK(path, &err1);
    auto second = OpenSDK(path, &err2);
    std::vector<std::string> n1 = ExtractedNames(err1), n2 = ExtractedNames(err2);
    ASSERT_EQ(n1.size(), 1u) << err1;
    ASSERT_EQ(n2.size(), 1u) << err2;
    EXPECT_NE(n1[0], n2[0]);
    EXPECT_EQ(n1[0].rfind("/tmp/dravn.", 0), 0u);
    EXPECT_EQ(n1[0].size(), 19u);
    // The extracted disk lives on in the mapping only.
    EXPECT_FALSE(Exists(n1[0]));
    EXPECT_FALSE(Exists(n2[0]));
    EXPECT_TRUE(ReadDevice(*first) == image);
    EXPECT_TRUE(ReadDevice(*second) == image);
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
        bool nufx;         // a reader failure, with its code
        NuFX::Error error;
        const char* message;
    };
    const Case cases[] = {
        {"missing archive", "", true, NuFX::kErrFileOpen, "SDKImage::Open: NuOpenRO"},
        {"master header CRC", damaged([](std::string& s) { s[0x10] ^= 1; }), true,
         NuFX::kErrBadMasterHeaderCRC, "SDKImage::Open: NuOpenRO"},
        {"record header CRC", damaged([&](std::string& s) { s[rec + 0x20] ^= 1; }), true,
         NuFX::kErrBadRecordHeaderCRC, "SDKImage::FindThread: NuGetRecordIdxByPosition"},
        {"thread data past the end", base.substr(0, base.size() - 1), true, NuFX::kErrTruncated,
         "SDKImage::FindThread: NuGetRecordIdxByPosition"},
        {"thread CRC", damaged([&](std::string& s) {
             Set16(s, diskHeader + 6, 0x4242);
             FixRecordCRC(s, rec, good);
         }),
         true, NuFX::kErrBadThreadCRC, "SDKImage::Open: NuExtractThread"},
        {"file records only", BuildArchive({FileRecord("A", "a"), FileRecord("B", "b")}), false,
         NuFX::kErrNone, "SDKImage::FindThread: not a disk image"},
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
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.error(), c.error);
            EXPECT_STREQ(e.errorString(), NuFX::ErrorText(c.error));
        } catch (const Pellix::Exception& e) {
            EXPECT_FALSE(c.nufx);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// In a private /tmp (a mount namespace of its own, so that other tests' extractions cannot
// interfere), a failed or successful open leaves no extracted file.
TEST(SDKImageOpen, NoTemporaryFileOutlivesOpen) {
    std::string image = Disk(7, 16);
    TestRecord good = DiskRecord("D", 0, image, image);
    std::string ok = BuildArchive({good});
    std::string badCRC = ok;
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
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // 10: no private /tmp here; 1: the open went the wrong way; 2: a file was left.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) != 0)
                ::_exit(10);
            FILE* f = std::fopen("/tmp/archive.sdk", "w");
            std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
            std::fclose(f);
            std::freopen("/dev/null", "w", stderr);
            bool opened = false;
            std::shared_ptr<Device::BlockDevice> device;
            try {
                device = Device::SDKImage::Open("/tmp/archive.sdk");
                opened = device && ReadDevice(*device) == image;
            } catch (...) {
            }
            if (opened != c.opens)
                ::_exit(1);
            int files = 0;
            if (DIR* d = ::opendir("/tmp")) {
                while (dirent* e = ::readdir(d))
                    files += std::strncmp(e->d_name, "dravn.", 6) == 0;
                ::closedir(d);
            }
            ::_exit(files == 0 ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 10)
            GTEST_SKIP() << "no private mount namespace here (needs root)";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}
