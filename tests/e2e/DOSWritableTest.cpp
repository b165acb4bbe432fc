// pellix_dos -w and mkfs.dos33 end to end: a program and a text file copied in with their
// types onto copies of the shared DOS 3.3 disks, onto built ones and onto new ones, read back on
// the mount, after a remount and by the independent reader, with every other file as the manifest
// lists it; a daemon killed during a copy; a full disk and a full catalog; and what a writable
// mount refuses.

#include "DOS/Disk.h"
#include "Device/BlockDevice.h"
#include "support/Checkers.h"
#include "support/FsProbe.h"
#include "support/Mount.h"
#include "support/Patterns.h"
#include "support/Sha256.h"
#include "support/TestData.h"
#include "tools/lib/DOSBuilder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace testsupport;

namespace {

Mount::Options writable() {
    Mount::Options options;
    options.args = {"-f", "-w"};
    return options;
}

Mount::Options readOnly() {
    Mount::Options options;
    options.args = {"-f"};
    return options;
}

int checkDOS(const std::string& image) {
    const RunResult r = runProgram("pellix_dos", {"--check", image});
    EXPECT_EQ(r.status, 0) << image << ": " << r.out << r.err;
    return r.status;
}

// Writes the whole file; the errno of the first call that failed, 0 when all went in.
int writeAll(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return errno;
    int error = 0;
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        error = errno ? errno : EIO;
    if (::close(fd) != 0 && !error)
        error = errno;
    return error;
}

std::string xattr(const std::string& path, const char* name) {
    return getXattr(path, name, 64).value;
}

const std::string kProgram = patternString(6000, 9);
const std::string kText = "10 PRINT \"HELLO\"\nSECOND LINE\n";

// The program as a B file loading at $0803, the text as a T file given its type afterwards.
void copyIn(const Mount& m) {
    ASSERT_EQ(writeAll(m.file("GAME#060803"), kProgram), 0);
    ASSERT_EQ(writeAll(m.file("NOTES"), kText), 0);
    ASSERT_EQ(::setxattr(m.file("NOTES").c_str(), "dos.FileType", "T", 1, 0), 0)
        << std::strerror(errno);
}

void expectCopied(const std::string& dir) {
    EXPECT_EQ(readFile(dir + "/GAME"), kProgram);
    EXPECT_EQ(xattr(dir + "/GAME", "dos.FileType"), "B");
    EXPECT_EQ(xattr(dir + "/GAME", "user.prodos.AuxType"), std::string("\x03\x08", 2));
    EXPECT_EQ(readFile(dir + "/NOTES"), kText);
    EXPECT_EQ(xattr(dir + "/NOTES", "dos.FileType"), "T");
}

// The two files among those the independent reader lists.
void expectListed(const Json& files) {
    unsigned found = 0;
    for (const Json& f : files.items()) {
        const std::string path = f["path"].asString();
        if (path == "GAME") {
            ++found;
            EXPECT_EQ(f["dos_type"].asString(), "B");
            EXPECT_EQ(f["aux"].asString(), "0x0803");
            EXPECT_EQ(f["sha256"].asString(), sha256Hex(kProgram));
        } else if (path == "NOTES") {
            ++found;
            EXPECT_EQ(f["dos_type"].asString(), "T");
            EXPECT_EQ(f["sha256"].asString(), sha256Hex(kText));
        }
    }
    EXPECT_EQ(found, 2u);
}

void expectOracleReads(const std::string& image, const std::string& container) {
    const Json listing = oracleListing(image, container);
    ASSERT_FALSE(listing.isNull()) << image << ": oracle.py printed no listing";
    expectListed(listing["files"]);
}

} // namespace

// Every writable copy of a shared DOS 3.3 disk takes the two files, keeps every file it had as
// the manifest lists it, and passes the check and the independent reader, before and after a
// remount.
TEST(DOSWritable, SharedImagesTakeAProgramAndATextAndKeepTheirFiles) {
    PELLIX_REQUIRE_TESTDATA();
    PELLIX_REQUIRE_FUSE();
    PELLIX_REQUIRE_CHECKERS();
    unsigned tried = 0;
    for (const Json* image : manifestEntries("fs", "dos33")) {
        const std::string name = (*image)["image"].asString();
        const std::string container = (*image)["container"].asString();
        // Nibble and WOZ images, archives and disks of several volumes are not written here.
        if (image->has("dos_volumes") || container == "nib" || container == "woz" ||
            container == "sdk")
            continue;
        SCOPED_TRACE(name);
        ++tried;
        TempDir dir;
        const std::string copy = dir.file(name.substr(name.find_last_of('/') + 1));
        writeFile(copy, readFile(testDataPath(name)));
        {
            Mount m("pellix_dos", copy, writable());
            ASSERT_TRUE(m.mounted()) << m.stderrText();
            copyIn(m);
            expectCopied(m.path());
            EXPECT_EQ(m.unmount(), 0);
        }
        checkDOS(copy);
        expectOracleReads(copy, container);
        Mount again("pellix_dos", copy, readOnly());
        ASSERT_TRUE(again.mounted()) << again.stderrText();
        expectCopied(again.path());
        for (const Json& f : (*image)["files"].items())
            EXPECT_EQ(sha256Hex(readFile(again.file(f["path"].asString()))), f["sha256"].asString())
                << f["path"].asString();
        EXPECT_EQ(again.unmount(), 0);
    }
    EXPECT_GT(tried, 0u);
}

// Each volume of a shared disk of several takes the two files through --partition, or is
// refused untouched when its check finds problems; the independent reader then finds them on
// that volume and every other file of every volume as the manifest lists it.
TEST(DOSWritable, EachVolumeOfASharedDiskOfSeveral) {
    PELLIX_REQUIRE_TESTDATA();
    PELLIX_REQUIRE_FUSE();
    PELLIX_REQUIRE_CHECKERS();
    unsigned written = 0;
    for (const Json* image : manifestEntries("fs", "dos33")) {
        if (!image->has("dos_volumes"))
            continue;
        const std::string name = (*image)["image"].asString();
        const std::string container = (*image)["container"].asString();
        const Json& volumes = (*image)["dos_volumes"];
        for (size_t v = 0; v < volumes.size(); ++v) {
            SCOPED_TRACE(name + " volume " + std::to_string(v + 1));
            TempDir dir;
            const std::string copy = dir.file(name.substr(name.find_last_of('/') + 1));
            const std::string original = readFile(testDataPath(name));
            writeFile(copy, original);
            const int free = volumes[v]["dos_free_sectors"].asInt();
            Mount::Options options = writable();
            options.args.push_back("--partition=" + std::to_string(v + 1));
            {
                Mount m("pellix_dos", copy, options);
                if (!m.mounted()) {
                    EXPECT_NE(m.stderrText().find("problems"), std::string::npos) << m.stderrText();
                    EXPECT_TRUE(readFile(copy) == original);
                    continue;
                }
                // The two files take 27 sectors and two entries: a fuller volume refuses the
                // program whole (or its catalog the file), and gets back what an empty file took.
                if (free < 27) {
                    EXPECT_EQ(writeAll(m.file("GAME"), kProgram), ENOSPC);
                    ::unlink(m.file("GAME").c_str());
                } else {
                    copyIn(m);
                }
                EXPECT_EQ(m.unmount(), 0);
            }
            ++written;
            const Json listing = oracleListing(copy, container);
            ASSERT_FALSE(listing.isNull());
            for (size_t w = 0; w < volumes.size(); ++w) {
                const Json& now = listing["dos_volumes"][w]["files"];
                if (w == v && free >= 27) {
                    expectListed(now);
                } else if (w == v) {
                    EXPECT_EQ(listing["dos_volumes"][w]["free_sectors"].asInt(), free);
                }
                for (const Json& f : volumes[w]["files"].items()) {
                    bool same = false;
                    for (const Json& g : now.items())
                        same = same || (g["path"].asString() == f["path"].asString() &&
                                        g["sha256"].asString() == f["sha256"].asString());
                    EXPECT_TRUE(same) << "volume " << w + 1 << ": " << f["path"].asString();
                }
            }
        }
    }
    EXPECT_GT(written, 0u);
}

// What a writable mount refuses it answers with the errno a Linux user expects, and the
// volume stays sound; nibble images are not mounted writable at all.
TEST(DOSWritable, RefusalsAndLocks) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("disk.do");
    Tools::DOSBuilder b(35);
    b.addText("README", "read me\n");
    b.write(image);
    Mount m("pellix_dos", image, writable());
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    EXPECT_EQ(writeAll(m.file("9LIVES"), "x"), EINVAL);
    EXPECT_EQ(writeAll(m.file(std::string(31, 'L')), "x"), ENAMETOOLONG);
    EXPECT_EQ(writeAll(m.file("A,B"), "x"), EINVAL);
    EXPECT_EQ(::mkdir(m.file("DIR").c_str(), 0755), -1);
    // Text DOS cannot give back, written over the file's first bytes.
    {
        const int fd = ::open(m.file("README").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "dos\r\n", 5), -1);
        EXPECT_EQ(errno, EINVAL);
        ::close(fd);
    }
    EXPECT_EQ(readFile(m.file("README")), "read me\n");
    // A mode without write bits locks; a locked file is neither removed nor renamed.
    ASSERT_EQ(::chmod(m.file("README").c_str(), 0444), 0);
    const XattrAnswer locked = getXattr(m.file("README"), "dos.Locked", 64);
    EXPECT_EQ(locked.value, "1") << std::strerror(locked.error);
    EXPECT_EQ(::unlink(m.file("README").c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(::rename(m.file("README").c_str(), m.file("OTHER").c_str()), -1);
    ASSERT_EQ(::chmod(m.file("README").c_str(), 0644), 0);
    EXPECT_EQ(::rename(m.file("README").c_str(), m.file("OTHER").c_str()), 0);
    EXPECT_EQ(listedNames(m.path()), (std::vector<std::string>{"OTHER"}));
    EXPECT_EQ(m.unmount(), 0);
    checkDOS(image);
}

// A full disk refuses the write that does not fit with ENOSPC and keeps every file; a full
// catalog takes 105 files and refuses the next.
TEST(DOSWritable, AFullDiskAndAFullCatalog) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("full.do");
    Tools::DOSBuilder b(35);
    b.write(image);
    Mount m("pellix_dos", image, writable());
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    for (unsigned i = 0; i < 105; ++i)
        ASSERT_EQ(writeAll(m.file("F" + std::to_string(i)), std::to_string(i)), 0) << i;
    EXPECT_EQ(writeAll(m.file("ONE MORE"), "x"), ENOSPC);
    // Room for B files of 60,000 bytes (236 sectors each) is there for one, not two.
    ASSERT_EQ(::unlink(m.file("F0").c_str()), 0);
    ASSERT_EQ(::unlink(m.file("F1").c_str()), 0);
    struct statvfs sv {};
    ASSERT_EQ(::statvfs(m.path().c_str(), &sv), 0);
    const std::string big = patternString(60000, 4);
    EXPECT_EQ(writeAll(m.file("BIG1"), big), 0);
    EXPECT_EQ(writeAll(m.file("BIG2"), big), ENOSPC);
    EXPECT_EQ(readFile(m.file("BIG1")), big);
    EXPECT_EQ(readFile(m.file("F50")), "50");
    EXPECT_EQ(m.unmount(), 0);
    checkDOS(image);
}

// A daemon killed in the middle of a copy leaves a disk the check passes, where every file
// closed before reads back exactly.
TEST(DOSWritable, KilledDuringACopy) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("killed.do");
    Tools::DOSBuilder b(35);
    b.write(image);
    const unsigned closed = 6;
    {
        Mount m("pellix_dos", image, writable());
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        for (unsigned i = 0; i < closed; ++i)
            ASSERT_EQ(writeAll(m.file("F" + std::to_string(i)), patternString(3000 + i * 1000, i)),
                      0);
        const int fd = ::open(m.file("HALF").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string half = patternString(40000, 77);
        ASSERT_EQ(::write(fd, half.data(), 20000), 20000);
        EXPECT_EQ(m.stop(SIGKILL), 128 + SIGKILL);
        ::close(fd);
    }
    checkDOS(image);
    Mount m("pellix_dos", image, readOnly());
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    for (unsigned i = 0; i < closed; ++i)
        EXPECT_EQ(readFile(m.file("F" + std::to_string(i))), patternString(3000 + i * 1000, i))
            << i;
    EXPECT_EQ(m.unmount(), 0);
}

// Nibble and WOZ images are mounted read-only only: -w is refused, saying so, before any
// mount.
TEST(DOSWritable, NibbleAndWozImagesAreRefused) {
    PELLIX_REQUIRE_TESTDATA();
    for (const char* name : {"nib/dos33-master.nib", "woz/dos33master_1.woz"}) {
        TempDir dir;
        const std::string copy = dir.file("disk") + std::string(std::strrchr(name, '.'));
        writeFile(copy, readFile(testDataPath(name)));
        const RunResult r = runProgram("pellix_dos", {"-w", copy, dir.path()});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_NE(r.err.find("read-only"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(copy), readFile(testDataPath(name)));
    }
}

namespace {

// Sector (t, s) of a DOS disk image, as the reader finds it.
std::string dosSector(const std::string& image, unsigned track, unsigned sector) {
    auto device = Device::BlockDevice::Open(image.c_str(), File::ReadOnly,
                                            Device::BlockDevice::ImageType(image.c_str(), 0));
    auto disk = DOS::Disk::Open(device);
    std::string bytes(256, '\0');
    disk->readSector({uint8_t(track), uint8_t(sector)}, reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes;
}

} // namespace

// Every container and size mkfs.dos33 makes passes the check, is what the independent reader
// expects of a new disk, and takes the program and the text through a writable mount.
TEST(MkfsDOS33, EveryContainerIsSoundAndTakesAProgramAndAText) {
    PELLIX_REQUIRE_FUSE();
    PELLIX_REQUIRE_CHECKERS();
    const struct {
        const char* file;
        std::vector<std::string> options;
        const char* container;
        unsigned volume, tracks;
    } cases[] = {
        {"blank.do", {}, "do", 254, 35},
        {"blank.dsk", {"-V", "17"}, "do", 17, 35},
        {"forty.po", {"--tracks", "40"}, "po", 254, 40},
        {"disk.2mg", {"-t", "2mg"}, "2mg", 254, 35},
        {"disk-do.2mg", {"-t", "2mg-do", "-V", "1"}, "2mg", 1, 35},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        const std::string image = dir.file(c.file);
        std::vector<std::string> args = c.options;
        args.push_back(image);
        const RunResult made = runProgram("mkfs.dos33", args);
        ASSERT_EQ(made.status, 0) << made.err;
        checkDOS(image);
        const Json listing = oracleListing(image, c.container);
        ASSERT_FALSE(listing.isNull());
        EXPECT_EQ(listing["volume_number"].asInt(), c.volume);
        EXPECT_EQ(listing["tracks"].asInt(), c.tracks);
        EXPECT_EQ(listing["free_sectors"].asInt(), (c.tracks - 4) * 16);
        EXPECT_EQ(listing["catalog_sectors"].asInt(), 15);
        {
            Mount m("pellix_dos", image, writable());
            ASSERT_TRUE(m.mounted()) << m.stderrText();
            copyIn(m);
            EXPECT_EQ(m.unmount(), 0);
        }
        checkDOS(image);
        expectOracleReads(image, c.container);
        Mount again("pellix_dos", image, readOnly());
        ASSERT_TRUE(again.mounted()) << again.stderrText();
        expectCopied(again.path());
        EXPECT_EQ(again.unmount(), 0);
    }
}

// --boot-from copies tracks 0 to 2 of a DOS 3.3 system disk byte for byte, with its greeting
// name or the one --hello gives; what mkfs.dos33 refuses it does not make.
TEST(MkfsDOS33, BootFromCopiesTheDOSImageAndRefusalsMakeNothing) {
    PELLIX_REQUIRE_TESTDATA();
    TempDir dir;
    const std::string system = testDataPath("woz/dos33master_1.woz");
    const std::string kept = dir.file("kept.do");
    const std::string menu = dir.file("menu.po");
    ASSERT_EQ(runProgram("mkfs.dos33", {"--boot-from", system, kept}).status, 0);
    const RunResult r = runProgram("mkfs.dos33", {"-b", system, "--hello", "MENU", menu});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("bootable, greeting program MENU"), std::string::npos) << r.out;
    checkDOS(kept);
    checkDOS(menu);
    for (unsigned track = 0; track < 3; ++track)
        for (unsigned sector = 0; sector < 16; ++sector) {
            const std::string source = dosSector(system, track, sector);
            EXPECT_EQ(dosSector(kept, track, sector), source) << track << "/" << sector;
            std::string renamed = source;
            if (track == 1 && sector == 9) {
                const std::string name = "MENU" + std::string(26, ' ');
                for (unsigned i = 0; i < 30; ++i)
                    renamed[0x75 + i] = static_cast<char>(name[i] | 0x80);
            }
            EXPECT_EQ(dosSector(menu, track, sector), renamed) << track << "/" << sector;
        }

    const std::string taken = dir.file("taken.do");
    writeFile(taken, "not a disk");
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string output;
    } refusals[] = {
        {"--hello without a system disk", {"--hello", "MENU"}, dir.file("a.do")},
        {"a ProDOS system disk", {"-b", testDataPath("prodos/blank-140k.po")}, dir.file("b.do")},
        {"a volume number of 0", {"-V", "0"}, dir.file("c.do")},
        {"36 tracks", {"--tracks", "36"}, dir.file("d.do")},
        {"a greeting DOS cannot hold", {"-b", system, "--hello", "1ST"}, dir.file("e.do")},
        {"an output that exists", {}, taken},
    };
    for (const auto& c : refusals) {
        std::vector<std::string> args = c.args;
        args.push_back(c.output);
        const RunResult refused = runProgram("mkfs.dos33", args);
        EXPECT_EQ(refused.status, 1) << c.what << ": " << refused.err;
        EXPECT_NE(refused.err.find("mkfs.dos33: "), std::string::npos) << c.what;
        if (c.output == taken)
            EXPECT_EQ(readFile(taken), "not a disk");
        else
            EXPECT_NE(::access(c.output.c_str(), F_OK), 0) << c.what;
    }
}

// Through the NAPS view the types travel in the names both ways: a copy in under a typed name
// lists under it, a rename to another address gives the file that address, a removal by the
// typed name removes the file.
TEST(DOSWritable, TheNapsViewTakesTypedNames) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("naps.do");
    Tools::DOSBuilder b(35);
    b.write(image);
    Mount::Options options = writable();
    options.args.push_back("-onaps");
    {
        Mount m("pellix_dos", image, options);
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        ASSERT_EQ(writeAll(m.file("GAME#060803"), kProgram), 0);
        ASSERT_EQ(writeAll(m.file("NOTES#040000"), kText), 0);
        EXPECT_EQ(listedNames(m.path()), (std::vector<std::string>{"GAME#060803", "NOTES#040000"}));
        ASSERT_EQ(::rename(m.file("GAME#060803").c_str(), m.file("GAME#064000").c_str()), 0);
        EXPECT_EQ(readFile(m.file("GAME#064000")), kProgram);
        ASSERT_EQ(::unlink(m.file("NOTES#040000").c_str()), 0);
        EXPECT_EQ(listedNames(m.path()), (std::vector<std::string>{"GAME#064000"}));
        EXPECT_EQ(m.unmount(), 0);
    }
    checkDOS(image);
    Mount m("pellix_dos", image, readOnly());
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    EXPECT_EQ(xattr(m.file("GAME"), "user.prodos.AuxType"), std::string("\x00\x40", 2));
    EXPECT_EQ(readFile(m.file("GAME")), kProgram);
    EXPECT_EQ(m.unmount(), 0);
}
