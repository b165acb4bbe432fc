// pellix_dos end to end: the shared DOS 3.3 images and built volumes mounted as a user mounts
// them (`pellix_dos IMAGE MOUNTPOINT -f`), listed, stat'ed, read and asked for attributes, by
// one reader and by many at once; and how the daemon starts and refuses.

#include "support/DiskFixtures.h"
#include "support/FsProbe.h"
#include "support/Mount.h"
#include "support/Sha256.h"
#include "support/TestData.h"
#include "tools/lib/DOSBuilder.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <vector>

using namespace testsupport;
using Tools::DOSBuilder;

namespace {

Mount::Options foreground() {
    Mount::Options options;
    options.args = {"-f"};
    return options;
}

time_t modifiedTime(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtime;
}

// Readers on several threads read every file whole, in pieces of their own sizes, a few times
// over; the descriptions of what came back wrong.
std::vector<std::string> readConcurrently(const Mount& m,
                                          const std::map<std::string, std::string>& want) {
    std::vector<std::string> problems;
    std::mutex lock;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (unsigned round = 0; round < 3; ++round) {
                for (const auto& [name, contents] : want) {
                    std::string joined;
                    int error = 0;
                    const size_t piece = 777 + 131 * t;
                    for (uint64_t at = 0; at < contents.size() && !error; at += piece)
                        joined += readAt(m.file(name), at, piece, &error);
                    if (error || joined != contents) {
                        std::lock_guard<std::mutex> guard(lock);
                        problems.push_back(name + (error ? ": " + std::string(std::strerror(error))
                                                         : ": wrong bytes"));
                    }
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    return problems;
}

// A mounted DOS 3.3 volume serves the catalog of its manifest entry (an image's, or one of its
// `dos_volumes`) with the names, sizes, bytes and attributes listed, also to many readers at
// once.
void expectServed(const Mount& m, const Json& volume, time_t imageTime) {
    EXPECT_EQ(m.stdoutText(), "Mounting ``DOS 3.3 Volume " +
                                  std::to_string(volume["dos_volume_number"].asInt()) + "'' on ``" +
                                  m.path() + "''\n");
    EXPECT_EQ(m.stderrText().find("damaged"), std::string::npos) << m.stderrText();
    const Json& files = volume["files"];
    std::vector<std::string> names;
    for (const Json& f : files.items())
        names.push_back(f["path"].asString());
    EXPECT_EQ(listedNames(m.path()), names);
    const uint64_t sectors =
        volume.has("dos_sectors_per_track") ? volume["dos_sectors_per_track"].asInt() : 16;
    struct statvfs sv;
    ASSERT_EQ(::statvfs(m.path().c_str(), &sv), 0);
    EXPECT_EQ(sv.f_bsize, 256u);
    EXPECT_EQ(sv.f_blocks, uint64_t(volume["dos_tracks"].asInt()) * sectors);
    EXPECT_EQ(sv.f_bfree, uint64_t(volume["dos_free_sectors"].asInt()));
    EXPECT_EQ(sv.f_files, files.size());
    std::map<std::string, std::string> contents;
    for (const Json& f : files.items()) {
        const std::string file = m.file(f["path"].asString());
        SCOPED_TRACE(f["path"].asString());
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0444));
        EXPECT_EQ(st.st_size, f["size"].asInt());
        EXPECT_EQ(st.st_mtime, imageTime);
        // The catalog place: sectors 16 to 31 of a 32-sector track above the others.
        const auto& entry = f["catalog_entry"];
        const uint64_t sector = entry[1].asInt();
        EXPECT_EQ(st.st_ino, sector / 16 << 16 | uint64_t(entry[0].asInt()) << 8 |
                                 sector % 16 << 4 | uint64_t((entry[2].asInt() - 0x0B) / 35));
        const std::string bytes = readFile(file);
        EXPECT_EQ(sha256Hex(bytes), f["sha256"].asString());
        contents[f["path"].asString()] = bytes;
        EXPECT_EQ(getXattr(file, "dos.FileType", 16).value, f["dos_type"].asString());
        XattrAnswer locked = getXattr(file, "dos.Locked", 16);
        if (f["locked"].asBool()) {
            EXPECT_EQ(locked.value, "1");
        } else {
            EXPECT_EQ(locked.error, ENODATA);
        }
        const unsigned type = static_cast<unsigned>(f["type"].asHex());
        const unsigned aux = static_cast<unsigned>(f["aux"].asHex());
        const std::string typeBytes(1, static_cast<char>(type));
        const std::string auxBytes{static_cast<char>(aux & 0xFF), static_cast<char>(aux >> 8)};
        EXPECT_EQ(getXattr(file, "prodos.FileType", 16).value, typeBytes);
        EXPECT_EQ(getXattr(file, "prodos.AuxType", 16).value, auxBytes);
        EXPECT_EQ(getXattr(file, "user.prodos.FileType", 16).value, typeBytes);
        EXPECT_EQ(getXattr(file, "user.prodos.AuxType", 16).value, auxBytes);
    }
    for (const std::string& p : readConcurrently(m, contents))
        ADD_FAILURE() << p;
}

} // namespace

// Every DOS 3.3 volume of the shared test data, each volume of a disk of several mounted by
// its number in the listing (after the ProDOS volume that holds DOS.MASTER's), serves what the
// manifest lists; started without a number, the daemon serves the first and says so.
TEST(DOSMount, SharedImagesServeWhatTheManifestLists) {
    PELLIX_REQUIRE_TESTDATA();
    PELLIX_REQUIRE_FUSE();
    unsigned mounted = 0;
    for (const Json& image : manifest().items()) {
        if (image["fs"].asString() != "dos33" && !image.has("dos_volumes"))
            continue;
        const std::string name = image["image"].asString();
        SCOPED_TRACE(name);
        const std::string path = testDataPath(name);
        const time_t imageTime = modifiedTime(path);
        if (!image.has("dos_volumes")) {
            Mount m("pellix_dos", path, foreground());
            ASSERT_TRUE(m.mounted()) << m.stderrText();
            expectServed(m, image, imageTime);
            EXPECT_EQ(m.unmount(), 0) << m.stderrText();
            ++mounted;
            continue;
        }
        const bool insideProDOS = image["fs"].asString() == "prodos";
        for (const Json& volume : image["dos_volumes"].items()) {
            const unsigned number =
                static_cast<unsigned>(volume["dos_volume"].asInt()) + (insideProDOS ? 1 : 0);
            SCOPED_TRACE("partition " + std::to_string(number));
            Mount::Options options = foreground();
            options.args.push_back("--partition=" + std::to_string(number));
            Mount m("pellix_dos", path, options);
            ASSERT_TRUE(m.mounted()) << m.stderrText();
            expectServed(m, volume, imageTime);
            EXPECT_EQ(m.unmount(), 0) << m.stderrText();
            ++mounted;
        }
        Mount first("pellix_dos", path, foreground());
        ASSERT_TRUE(first.mounted()) << first.stderrText();
        const std::string said = first.stderrText();
        EXPECT_NE(said.find("serving partition " + std::to_string(insideProDOS ? 2 : 1) + " ("),
                  std::string::npos)
            << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        expectServed(first, image["dos_volumes"][0], imageTime);
        EXPECT_EQ(first.unmount(), 0) << first.stderrText();
    }
    EXPECT_GT(mounted, 0u);
}

// Made disks of several DOS volumes, each file named as a DOS-order disk where that is right
// for it: every volume is mounted by its number in the listing, and without a number the first
// one is served, saying which.
TEST(DOSMount, EveryVolumeOfAMadeDiskMountsByItsNumber) {
    PELLIX_REQUIRE_FUSE();
    auto volume = [](unsigned number, unsigned tracks, unsigned sectors) {
        DOSBuilder b(tracks, number, sectors);
        b.addText("VOLUME" + std::to_string(number), "volume " + std::to_string(number) + "\n");
        return b.build();
    };
    Tools::ProDOSBuilder prodos("MIXED", 1600);
    prodos.addFile("NOTES", std::string("a ProDOS file\n"));
    const std::vector<uint8_t> dosMaster =
        DOSBuilder::InsideProDOS(prodos.build(), {volume(1, 35, 16), volume(2, 35, 16)});
    std::vector<uint8_t> pair = volume(1, 50, 32);
    const std::vector<uint8_t> second = volume(2, 50, 32);
    pair.insert(pair.end(), second.begin(), second.end());
    const struct {
        const char* file;
        std::vector<uint8_t> bytes;
        unsigned first; // the partition number of DOS volume 1
        const char* listed;
    } cases[] = {
        {"pair.dsk", pair, 1, "pair.dsk: UniDOS/AmDOS disk, 2 partitions"},
        {"halves.do", DOSBuilder::Halves(volume(2, 50, 32), volume(1, 50, 32)), 1,
         "halves.do: OzDOS disk, 2 partitions"},
        {"mixed.hdv", testsupport::apmImage({{"Apple_PRODOS", "Mixed", dosMaster}}), 3,
         "mixed.hdv: Apple partition map, 2 partitions and 2 DOS 3.3 volumes inside them"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.file(c.file);
        writeFile(path, c.bytes.data(), c.bytes.size());
        RunResult list = runProgram("pellix_dos", {"--list", path});
        EXPECT_EQ(list.status, 0) << list.err;
        EXPECT_EQ(list.out.substr(0, list.out.find('\n')), c.listed) << list.out;
        for (unsigned k = 0; k < 2; ++k) {
            const std::string name = "VOLUME" + std::to_string(k + 1);
            Mount::Options options = foreground();
            options.args.push_back("--partition=" + std::to_string(c.first + k));
            Mount m("pellix_dos", path, options);
            ASSERT_TRUE(m.mounted()) << m.stderrText();
            EXPECT_EQ(listedNames(m.path()), std::vector<std::string>{name});
            EXPECT_EQ(readFile(m.file(name)), "volume " + std::to_string(k + 1) + "\n");
            EXPECT_EQ(m.stderrText(), "");
            EXPECT_EQ(m.unmount(), 0) << m.stderrText();
        }
        Mount first("pellix_dos", path, foreground());
        ASSERT_TRUE(first.mounted()) << first.stderrText();
        EXPECT_EQ(readFile(first.file("VOLUME1")), "volume 1\n");
        EXPECT_NE(first.stderrText().find("serving partition " + std::to_string(c.first) + " ("),
                  std::string::npos)
            << first.stderrText();
        EXPECT_EQ(first.unmount(), 0) << first.stderrText();
    }
}

// A built volume of every type, with holes, a random-access text file, duplicate and
// control-character names and a locked file, on disks of 35, 40 and 50 tracks.
TEST(DOSMount, BuiltVolumesServeEveryType) {
    PELLIX_REQUIRE_FUSE();
    for (unsigned tracks : {35u, 40u, 50u}) {
        SCOPED_TRACE(tracks);
        TempDir dir;
        DOSBuilder b(tracks);
        std::map<std::string, std::string> want;
        b.addText("NOTES", "First line\nsecond line\n").locked = true;
        want["NOTES"] = "First line\nsecond line\n";
        b.addBasic("HELLO", 0x02, "10 PRINT");
        want["HELLO"] = "10 PRINT";
        b.addBinary("CODE", 0x0803, std::string(3000, '\x4C'));
        want["CODE"] = std::string(3000, '\x4C');
        b.addRandomText("RECORDS", 100, {{0, "first"}, {12, "thirteenth"}});
        std::string records(1200 + 11, '\0');
        records.replace(0, 6, "first\n");
        records.replace(1200, 11, "thirteenth\n");
        want["RECORDS"] = records;
        std::string sparse(256 * 5, 's');
        std::fill(sparse.begin() + 256, sparse.begin() + 768, '\0');
        b.addFile("SPARSE", 0x08, sparse).holes = {1, 2};
        want["SPARSE"] = sparse;
        b.addText("SAME", "one\n");
        b.addText("SAME", "two\n");
        want["SAME"] = "one\n";
        want["SAME~2"] = "two\n";
        b.addText("BELL\x07/SLASH", "odd\n");
        want["BELL\u2407_SLASH"] = "odd\n";
        // The last file reaches the disk's last track.
        const std::string big(256 * ((tracks - 18) * 16 - 40), 'b');
        b.addFile("BIG", 0x08, big);
        want["BIG"] = big;
        b.write(dir.file("disk.do"));

        Mount m("pellix_dos", dir.file("disk.do"), foreground());
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        std::vector<std::string> names = listedNames(m.path());
        EXPECT_EQ(names, (std::vector<std::string>{"NOTES", "HELLO", "CODE", "RECORDS", "SPARSE",
                                                   "SAME", "SAME~2", "BELL\u2407_SLASH", "BIG"}));
        for (const auto& [name, contents] : want)
            EXPECT_EQ(readFile(m.file(name)), contents) << name;
        // Lookups in another letter case find the first such name.
        EXPECT_EQ(readFile(m.file("same")), "one\n");
        EXPECT_EQ(readFile(m.file("Same~2")), "two\n");
        EXPECT_EQ(getXattr(m.file("NOTES"), "dos.Locked", 16).value, "1");
        EXPECT_EQ(getXattr(m.file("NOTES"), "user.charset", 16).value, "ascii");
        EXPECT_EQ(getXattr(m.file("CODE"), "prodos.AuxType", 16).value, std::string("\x03\x08"));
        struct statvfs sv;
        ASSERT_EQ(::statvfs(m.path().c_str(), &sv), 0);
        EXPECT_EQ(sv.f_blocks, tracks * 16u);
        EXPECT_EQ(sv.f_bfree, b.freeSectors());
        EXPECT_EQ(openError(m.file("NOTES"), O_WRONLY), EROFS);
        for (const std::string& p : readConcurrently(m, want))
            ADD_FAILURE() << p;
        EXPECT_EQ(m.unmount(), 0) << m.stderrText();
    }
}

// What is not a DOS 3.3 disk is refused at start-up, with the message and status of the other
// daemons; a DOS-order disk in a ProDOS-order file is still found.
TEST(DOSMount, StartUp) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    Tools::ProDOSBuilder prodos("NOTDOS", 280);
    prodos.addFile("FILE", std::string("hello"));
    prodos.write(dir.file("prodos.po"));
    TempDir mountPoint;
    RunResult r = runProgram("pellix_dos", {dir.file("prodos.po"), mountPoint.path(), "-f"});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err,
              "pellix_dos: prodos.po holds a ProDOS volume, not DOS 3.3: mount it with pellix\n");
    EXPECT_FALSE(isMountPoint(mountPoint.path()));

    r = runProgram("pellix_dos", {dir.file("missing.do"), mountPoint.path(), "-f"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "pellix_dos: missing.do: No such file or directory\n");

    r = runProgram("pellix_dos", {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("pellix_dos"), std::string::npos) << r.out;

    DOSBuilder b;
    b.addText("HELLO", "hello\n");
    std::vector<uint8_t> dosOrder = b.build();
    writeFile(dir.file("mislabelled.po"), dosOrder.data(), dosOrder.size());
    Mount m("pellix_dos", dir.file("mislabelled.po"), foreground());
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    EXPECT_EQ(readFile(m.file("HELLO")), "hello\n");
    EXPECT_EQ(m.unmount(), 0);

    // Damage is served around and said once, at start-up, a line for each.
    DOSBuilder looped;
    looped.addText("HELLO", "hello\n");
    looped.addText("LOST", "lost\n").listPointer = Tools::DOSSector{17, 0};
    looped.catalogLinks[1] = {17, 15};
    looped.write(dir.file("looped.do"));
    Mount damaged("pellix_dos", dir.file("looped.do"), foreground());
    ASSERT_TRUE(damaged.mounted()) << damaged.stderrText();
    EXPECT_EQ(readFile(damaged.file("HELLO")), "hello\n");
    const std::string said = damaged.stderrText();
    EXPECT_NE(said.find("pellix_dos: damaged volume: catalog: link to T17 S15, already read (a "
                        "loop); the catalog ends there\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("\npellix_dos: damaged volume: file \"LOST\""), std::string::npos) << said;
    EXPECT_EQ(damaged.unmount(), 0);
}

// A disk that holds a ProDOS volume and a DOS 3.3 one serves its DOS side here.
TEST(DOSMount, HybridDiskServesItsDOSSide) {
    PELLIX_REQUIRE_TESTDATA();
    PELLIX_REQUIRE_FUSE();
    Mount m("pellix_dos", testDataPath("prodos/dos.master17.po"), foreground());
    ASSERT_TRUE(m.mounted()) << m.stderrText();
    std::vector<std::string> names = listedNames(m.path());
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "HELLO");
    for (const std::string& name : names) {
        int error = 0;
        readAt(m.file(name), 0, 1 << 20, &error);
        EXPECT_EQ(error, 0) << name;
        EXPECT_EQ(getXattr(m.file(name), "dos.FileType", 16).length, 1) << name;
    }
    EXPECT_EQ(m.unmount(), 0) << m.stderrText();
}

namespace {

// A 400K volume of 50 tracks of 32 sectors in a straight line, two a block: the VTOC, one
// catalog sector (T17 S31) and a text file NOTES whose list (T18 S31) names one data sector.
std::vector<uint8_t> largeVolume() {
    std::vector<uint8_t> b(800 * 512);
    auto sector = [&](unsigned t, unsigned s) { return &b[(t * 32 + s) * 256]; };
    uint8_t* v = sector(17, 0);
    v[0x01] = 17;
    v[0x02] = 31;
    v[0x03] = 3;
    v[0x06] = 9;
    v[0x27] = 122;
    v[0x34] = 50;
    v[0x35] = 32;
    v[0x37] = 1;
    uint8_t* entry = sector(17, 31) + 0x0B;
    entry[0] = 18;
    entry[1] = 31;
    for (unsigned i = 0; i < 30; ++i)
        entry[3 + i] = static_cast<uint8_t>((i < 5 ? "NOTES"[i] : ' ') | 0x80);
    sector(18, 31)[0x0C] = 18;
    sector(18, 31)[0x0D] = 20;
    const char text[] = "four hundred K\r";
    for (size_t i = 0; i + 1 < sizeof text; ++i)
        sector(18, 20)[i] = static_cast<uint8_t>(text[i] | 0x80);
    return b;
}

} // namespace

// The daemon serves what the probe names DOS 3.3, a volume of 32-sector tracks included, and
// refuses a VTOC the reader cannot take the way it refuses any image without a DOS volume,
// before anything is mounted.
TEST(DOSMount, WhatTheProbeNamesIsServedAndTheRestRefused) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    std::vector<uint8_t> large = largeVolume();
    writeFile(dir.file("large.po"), large.data(), large.size());
    {
        Mount m("pellix_dos", dir.file("large.po"), foreground());
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        EXPECT_EQ(listedNames(m.path()), std::vector<std::string>{"NOTES"});
        EXPECT_EQ(readFile(m.file("NOTES")), "four hundred K\n");
        struct statvfs vfs;
        ASSERT_EQ(::statvfs(m.path().c_str(), &vfs), 0);
        EXPECT_EQ(vfs.f_blocks, 50u * 32);
        EXPECT_EQ(m.unmount(), 0);
    }
    TempDir mountPoint;
    RunResult r = runProgram("pellix", {dir.file("large.po"), mountPoint.path(), "-f"});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "pellix: large.po holds a DOS 3.3 volume, not ProDOS: mount it with "
                     "pellix_dos\n");
    ASSERT_FALSE(isMountPoint(mountPoint.path()));

    struct Refused {
        const char* file;
        DOSBuilder::Poke poke;
        const char* why;
    } refused[] = {
        {"pairs.do", {17, 0, 0x27, 121}, "its VTOC gives 121 track/sector pairs a list, not 122"},
        {"tracks.do", {17, 0, 0x34, 51}, "its VTOC gives 51 tracks, not 18 to 50"},
        {"size.do", {17, 0, 0x37, 2}, "its VTOC gives sectors of 512 bytes, not 256"},
        {"catalog.do",
         {17, 0, 0x01, 40},
         "its VTOC's catalog pointer (T40 S15) lies off the volume"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.file);
        DOSBuilder b;
        b.addText("HELLO", "hello\n");
        b.pokes.push_back(c.poke);
        b.write(dir.file(c.file));
        r = runProgram("pellix_dos", {dir.file(c.file), mountPoint.path(), "-f"});
        EXPECT_FALSE(r.timedOut);
        // A volume by its marks that its reader refuses: damaged, not another kind.
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_EQ(r.err, "pellix_dos: " + std::string(c.file) +
                             " holds no DOS 3.3 volume this program can read: " + c.why + "\n");
        EXPECT_FALSE(isMountPoint(mountPoint.path()));
    }
}
