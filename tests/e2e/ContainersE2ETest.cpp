// Real mounts of the containers with headers and of raw devices: the shared images every way a
// user names them, volumes put inside each container by the test, and loop devices.

#include "Device/BlockDevice.h"
#include "Device/NibbleAdaptor.h"
#include "Endian/Endian.h"
#include "File/File.h"
#include "support/Containers.h"
#include "support/FsProbe.h"
#include "support/LoopDevice.h"
#include "support/Mount.h"
#include "support/Sha256.h"
#include "support/TestData.h"
#include "tools/lib/ProDOSBuilder.h"
#include "tools/lib/WozBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

// What a mounted volume must show at a path.
struct Expected {
    // Relative to the volume's root and handed to Mount::file as it stands, so a nested entry
    // reads like Docs/Tree.
    std::string path;
    bool directory = false;
    // Compared for regular files only; expectFiles moves on from a directory before it looks at
    // size or digest.
    int64_t size = 0;
    std::string sha256;
};

// Keeps the manifest's order. Any kind other than "dir" counts as a regular file, so such an entry
// needs a true size and digest.
std::vector<Expected> manifestFiles(const Json& entry) {
    std::vector<Expected> out;
    for (const Json& f : entry["files"].items()) {
        Expected e;
        e.path = f["path"].asString();
        e.directory = f["kind"].asString() == "dir";
        e.size = f["size"].asInt();
        e.sha256 = f["sha256"].asString();
        out.push_back(e);
    }
    return out;
}

// Checks that each listed entry exists and matches. It does not list the volume, so an extra file
// in the mount goes unnoticed here.
void expectFiles(const Mount& mount, const std::vector<Expected>& files) {
    for (const Expected& e : files) {
        SCOPED_TRACE(e.path);
        struct stat st;
        const std::string path = mount.file(e.path);
        // A fatal assertion leaves only this function: the entries after the failing one go
        // unchecked, but mountAndCheck still carries on to its unmount.
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << std::strerror(errno);
        if (e.directory) {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            continue;
        }
        // Fatal, so that readFile below is never tried on something that is not a regular file.
        ASSERT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, e.size);
        EXPECT_EQ(sha256Hex(readFile(path)), e.sha256);
    }
}

// Looks for an executable of that name in the build's binary directory, which lets tests pass over
// a daemon that was not built.
bool haveDaemon(const std::string& daemon) {
    return ::access((binaryDir() + "/" + daemon).c_str(), X_OK) == 0;
}

// Every name but "pascal" falls to pellix, including file systems it does not serve, so callers
// must sort those out themselves.
const char* daemonFor(const std::string& fs) {
    return fs == "pascal" ? "pellix_pascal" : "pellix";
}

// The format option's value for a manifest container name.
std::string formatName(const std::string& container) {
    // Only 2mg is spelled differently as an option value; dc42 and davex pass through unchanged.
    return container == "2mg" ? "2img" : container;
}

// Mounts `image` with `daemon`, checks every file, unmounts cleanly.
void mountAndCheck(const std::string& daemon, const std::string& image,
                   const std::vector<std::string>& extraArgs, const std::vector<Expected>& files) {
    Mount::Options options;
    // Appended rather than assigned, so any arguments a fresh Options already holds stay in force.
    options.args.insert(options.args.end(), extraArgs.begin(), extraArgs.end());
    Mount mount(daemon, image, options);
    // Fatal for this helper only. The calling test records the failure and goes on with its next
    // image unless it checks for it.
    ASSERT_TRUE(mount.mounted()) << mount.stderrText();
    expectFiles(mount, files);
    EXPECT_EQ(mount.unmount(), 0) << mount.stderrText();
}

// A small ProDOS volume with a seedling, a sapling, a tree and a subdirectory, and what it
// must show when mounted.
std::vector<uint8_t> builtVolume(std::vector<Expected>* files) {
    // 1600 blocks of 512 bytes make 819200 bytes, room enough for the tree file below.
    Tools::ProDOSBuilder b("Boxed", 1600);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> contents;
    contents.push_back({"ReadMe", std::vector<uint8_t>{'H', 'i', '\r'}});
    // The sizes choose the storage kinds. 20000 bytes need 40 blocks, which one index block can
    // name; 200000 bytes need 391, more than the 256 an index block holds, so a master index is
    // needed.
    std::vector<uint8_t> sapling(20000), tree(200000);
    // i * 31 alone repeats every 256 bytes, which would make all blocks alike. Adding i / 512
    // shifts each block by one, so the 40 blocks all differ and a misplaced one changes the
    // digest.
    for (size_t i = 0; i < sapling.size(); ++i)
        sapling[i] = static_cast<uint8_t>(i * 31 + i / 512);
    // Here the shift comes every 4096 bytes, so each run of eight blocks differs from the other
    // runs: 200000 bytes give 49 of them.
    for (size_t i = 0; i < tree.size(); ++i)
        tree[i] = static_cast<uint8_t>(i * 13 + i / 4096);
    contents.push_back({"Sapling", sapling});
    contents.push_back({"Docs/Tree", tree});
    for (auto& [path, data] : contents)
        b.addFile(path, data);
    files->clear();
    // The directory exists only through the path Docs/Tree, so it has no entry in contents and is
    // expected separately. Its zero size and empty digest are not compared.
    files->push_back({"Docs", true, 0, ""});
    for (auto& [path, data] : contents)
        files->push_back(
            {path, false, static_cast<int64_t>(data.size()), sha256Hex(data.data(), data.size())});
    return b.build();
}

// Everything a mount shows below `root`, one line per entry in name order: kind, mode, links,
// size, inode, times, the contents' digest (or the errno of reading them) and every extended
// attribute with its value.
std::string snapshot(const std::string& root, const std::string& relative = "") {
    std::string out;
    const std::string dirPath = relative.empty() ? root : root + "/" + relative;
    DIR* dir = ::opendir(dirPath.c_str());
    // Failures become part of the text instead of ending the walk, so a directory that cannot be
    // opened shows up as a difference between two snapshots.
    if (!dir)
        return relative + ": opendir errno " + std::to_string(errno) + "\n";
    std::vector<std::string> names;
    while (dirent* d = ::readdir(dir))
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
            names.push_back(d->d_name);
    ::closedir(dir);
    // Sorting makes the text independent of the order in which readdir returns the entries.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        const std::string path = root + "/" + rel;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            out += rel + ": lstat errno " + std::to_string(errno) + "\n";
            continue;
        }
        // Inode numbers and times are part of the line, so two snapshots are equal only if the
        // daemon reports the same ones for both images. Paths are relative to root, which lets
        // different mount points compare equal.
        out += rel + " mode " + std::to_string(st.st_mode) + " links " +
               std::to_string(st.st_nlink) + " size " + std::to_string(st.st_size) + " ino " +
               std::to_string(st.st_ino) + " mtime " + std::to_string(st.st_mtime) + " ctime " +
               std::to_string(st.st_ctime);
        if (S_ISREG(st.st_mode)) {
            int error = 0;
            // Asks for one byte more than the reported size, so a file that serves data past its
            // st_size gets another digest. A 3-byte file is read with a request for 4.
            const std::string data = readAt(path, 0, static_cast<size_t>(st.st_size) + 1, &error);
            out += error ? " read errno " + std::to_string(error) : " sha " + sha256Hex(data);
        }
        const XattrAnswer list = listXattr(path, 65536);
        for (const std::string& attr : xattrNames(list.value)) {
            // The errno is written after the digest, so an attribute that is listed but cannot be
            // read differs from one with an empty value.
            const XattrAnswer value = getXattr(path, attr, 65536);
            out += " " + attr + "=" + sha256Hex(value.value) + "/" + std::to_string(value.error);
        }
        out += "\n";
        // Recursing after the newline puts the children's lines straight below their directory's
        // own line.
        if (S_ISDIR(st.st_mode))
            out += snapshot(root, rel);
    }
    return out;
}

// A ProDOS volume that fits a 5.25-inch disk: a seedling, a sapling and a subdirectory.
std::vector<uint8_t> floppyVolume(Tools::ProDOSBuilder& b) {
    // 60000 bytes take 118 of the 280 blocks and run well past the first 4096-byte page, which the
    // damaged-sector check needs.
    std::vector<uint8_t> sapling(60000);
    for (size_t i = 0; i < sapling.size(); ++i)
        sapling[i] = static_cast<uint8_t>(i * 31 + i / 512);
    b.addFile("ReadMe", std::string("Round the track.\r")).fileType = 0x04;
    b.addFile("Sapling", sapling);
    b.addFile("Docs/Notes", std::string(3000, 'n')).fileType = 0x04;
    return b.build();
}

} // namespace

// Takes every manifest entry for the three containers. Images marked as not openable must be
// refused; the others are mounted under their own name and through a link without extension, and
// must show the manifest's files each time.
TEST(ContainersE2E, SharedImagesMountByExtensionFormatAndProbing) {
    PELLIX_REQUIRE_FUSE();
    PELLIX_REQUIRE_TESTDATA();
    TempDir dir;
    // mounted guards against a run that tested nothing; links numbers the symlinks so that no two
    // share a name.
    int mounted = 0, links = 0;
    for (const char* container : {"2mg", "dc42", "davex"}) {
        for (const Json* entry : manifestEntries("container", container)) {
            const std::string& image = (*entry)["image"].asString();
            const std::string& fs = (*entry)["fs"].asString();
            SCOPED_TRACE(image);
            const std::string daemon = daemonFor(fs);
            if (!haveDaemon(daemon)) {
                std::printf("%s: %s not built, not mounted\n", image.c_str(), daemon.c_str());
                continue;
            }
            const std::string path = testDataPath(image);
            // The same file under a name without extension: found by probing or by the option.
            const std::string bare = dir.file("image" + std::to_string(links++));
            ASSERT_EQ(::symlink(path.c_str(), bare.c_str()), 0);
            const std::string format = "--format=" + formatName(container);

            if (!(*entry)["expect_open"].asBool()) {
                // Refused before anything is mounted, with the container's message, whether
                // the type comes from the extension or from the option.
                for (const auto& args :
                     {std::vector<std::string>{"-d"}, std::vector<std::string>{"-d", format}}) {
                    Mount::Options options;
                    options.args = args;
                    // One argument means the run without a format option, which needs the real
                    // name for its extension. With the option the bare link is used, so that the
                    // type can come from nowhere else.
                    Mount mount(daemon, args.size() == 1 ? path : bare, options);
                    EXPECT_FALSE(mount.mounted());
                    EXPECT_TRUE(mount.exited());
                    EXPECT_EQ(mount.exitStatus(), 255) << mount.stderrText();
                    EXPECT_NE(mount.stderrText().find("Invalid file format."), std::string::npos)
                        << mount.stderrText();
                }
                continue;
            }
            // Stands after the refusal branch, so an image that must be refused is tested whatever
            // file system the manifest gives it.
            if (fs != "prodos" && fs != "pascal") {
                std::printf("%s: holds no ProDOS or Pascal volume, not mounted\n", image.c_str());
                continue;
            }
            const std::vector<Expected> files = manifestFiles(*entry);
            {
                SCOPED_TRACE("by extension");
                mountAndCheck(daemon, path, {}, files);
            }
            {
                SCOPED_TRACE("by format option");
                mountAndCheck(daemon, bare, {format}, files);
            }
            // Wrapped in std::string to compare the text; two char pointers would compare
            // addresses. Davex images are tried by extension and option only.
            if (std::string(container) != "davex") {
                SCOPED_TRACE("by probing");
                mountAndCheck(daemon, bare, {}, files);
            }
            ++mounted;
        }
    }
    // Without this the test would pass when every entry was skipped or refused, for instance with
    // no daemon built.
    EXPECT_GT(mounted, 0);
}

TEST(ContainersE2E, VolumesPutInEachContainerMount) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    std::vector<Expected> files;
    const std::vector<uint8_t> volume = builtVolume(&files);
    const struct {
        const char* name;
        unsigned type;
    } containers[] = {
        {"boxed.2mg", Device::kImageType2IMG},
        {"boxed.dc42", Device::kImageTypeDC42},
        {"boxed.dvx", Device::kImageTypeDavex},
    };
    for (const auto& c : containers) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        // A fatal failure inside writeContainer returns only from that function. This check ends
        // the test instead of mounting an incomplete file.
        ASSERT_NO_FATAL_FAILURE(writeContainer(path, c.type, volume));
        mountAndCheck("pellix", path, {}, files);
    }

    // A 2IMG whose data starts at 128 and is followed by a comment, locked.
    std::string odd(128, '\0');
    std::memcpy(&odd[0], "2IMGTEST", 8);
    // The header length stays at 64 while the data offset below says 128, so a reader that takes
    // the data to follow the header directly would find zeros.
    LittleEndian::Write16(&odd[8], 64);
    LittleEndian::Write16(&odd[10], 1);
    // Image format 1 is ProDOS block order, the order in which the volume's bytes are appended.
    LittleEndian::Write32(&odd[12], 1);
    LittleEndian::Write32(&odd[16], 0x80000000);
    // The length is given both in blocks and in bytes and the two must agree: 819200 / 512 = 1600.
    LittleEndian::Write32(&odd[20], static_cast<unsigned>(volume.size() / 512));
    LittleEndian::Write32(&odd[24], 128);
    LittleEndian::Write32(&odd[28], static_cast<unsigned>(volume.size()));
    odd.append(reinterpret_cast<const char*>(volume.data()), volume.size());
    // These 25 bytes make the file longer than offset plus data length, so the volume's size has
    // to come from the header, not from the end of the file.
    odd += "A comment after the data.";
    writeFile(dir.file("offset.2mg"), odd);
    mountAndCheck("pellix", dir.file("offset.2mg"), {}, files);

    // A DiskCopy image whose checksum is wrong still mounts, with a warning.
    const std::string bad = dir.file("bad.dc");
    ASSERT_NO_FATAL_FAILURE(writeContainer(bad, Device::kImageTypeDC42, volume));
    std::string bytes = readFile(bad);
    // Byte 75 is the last of the big-endian data checksum at 72 to 75. Only the stored sum
    // changes, so the files must still match in full.
    bytes[75] ^= 1;
    writeFile(bad, bytes);
    // Mounted here rather than through mountAndCheck because the daemon's messages are needed
    // afterwards.
    Mount mount("pellix", bad);
    ASSERT_TRUE(mount.mounted()) << mount.stderrText();
    expectFiles(mount, files);
    EXPECT_EQ(mount.unmount(), 0);
    EXPECT_NE(mount.stderrText().find("DiskCopy42Image::Validate: Warning: checksum invalid."),
              std::string::npos)
        << mount.stderrText();
    // bytes already holds the flipped checksum, so this also shows that the daemon does not
    // correct the sum in the file.
    EXPECT_EQ(readFile(bad), bytes) << "a read-only mount must leave the image as it was";
}

// One real Pascal volume is wrapped in each container in turn, then read from a loop device,
// always against the same manifest entry.
TEST(ContainersE2E, PascalVolumeInEachContainerMounts) {
    PELLIX_REQUIRE_FUSE();
    PELLIX_REQUIRE_TESTDATA();
    if (!haveDaemon("pellix_pascal"))
        GTEST_SKIP() << "pellix_pascal is not built";
    const auto entries = manifestEntries("image", "pascal/Apple_Pascal1.po");
    // Fatal because entries[0] is dereferenced below.
    ASSERT_EQ(entries.size(), 1u);
    const std::string raw = readFile(testDataPath("pascal/Apple_Pascal1.po"));
    const std::vector<uint8_t> volume(raw.begin(), raw.end());
    const std::vector<Expected> files = manifestFiles(*entries[0]);
    TempDir dir;
    for (const auto& [name, type] : {std::pair{"apple.2mg", Device::kImageType2IMG},
                                     std::pair{"apple.dc", Device::kImageTypeDC42},
                                     std::pair{"apple.davex", Device::kImageTypeDavex}}) {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(writeContainer(dir.file(name), type, volume));
        mountAndCheck("pellix_pascal", dir.file(name), {}, files);
    }
    // As nibble tracks, which are written by the builder rather than through the library.
    Tools::WozBuilder tracks(volume);
    for (const auto& [name, bytes] :
         {std::pair{"apple.woz", tracks.woz(2)}, std::pair{"apple.nib", tracks.nib()}}) {
        SCOPED_TRACE(name);
        writeFile(dir.file(name), bytes.data(), bytes.size());
        mountAndCheck("pellix_pascal", dir.file(name), {}, files);
    }
    // Attached read-only, since the backing file is the shared test image itself. It comes last,
    // so the containers have been tested before a host without loop devices stops the test.
    LoopDevice loop(testDataPath("pascal/Apple_Pascal1.po"), "-r");
    PELLIX_REQUIRE_LOOP(loop);
    mountAndCheck("pellix_pascal", loop.path(), {}, files);
}

TEST(ContainersE2E, LoopDeviceHoldingAProDOSVolumeMounts) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    std::vector<Expected> files;
    const std::vector<uint8_t> volume = builtVolume(&files);
    const std::string backing = dir.file("disk.raw");
    writeFile(backing, volume.data(), volume.size());
    {
        LoopDevice loop(backing);
        PELLIX_REQUIRE_LOOP(loop);
        // The raw device is taken whatever format is asked for.
        mountAndCheck("pellix", loop.path(), {}, files);
        // The option names a container that is not there; the volume must be served all the same.
        mountAndCheck("pellix", loop.path(), {"--format=dc42"}, files);
    }
    // Read after the loop device has gone out of scope, and compared whole, so any write through
    // either mount would show.
    EXPECT_EQ(readFile(backing), std::string(volume.begin(), volume.end()));

    // A plain return rather than a skip, because the part with the built volume has already run
    // and counts.
    if (testDataDir().empty())
        return;
    const auto entries = manifestEntries("image", "prodos/simple-dir-test.po");
    ASSERT_EQ(entries.size(), 1u);
    LoopDevice shared(testDataPath("prodos/simple-dir-test.po"), "-r");
    PELLIX_REQUIRE_LOOP(shared);
    mountAndCheck("pellix", shared.path(), {}, manifestFiles(*entries[0]));
}

// A ProDOS volume written as WOZ captures and nibble files serves exactly what it serves from a
// .po, whether the container is found by extension, by option or by probing; a damaged sector
// fails only the file that holds it.
TEST(ContainersE2E, NibbleAndWozImagesServeWhatTheirPoServes) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    // 280 blocks are 35 tracks of 16 sectors of 256 bytes, which is 8 blocks a track.
    Tools::ProDOSBuilder builder("Floppy", 280);
    const std::vector<uint8_t> volume = floppyVolume(builder);
    writeFile(dir.file("floppy.po"), volume.data(), volume.size());
    std::string expected;
    {
        Mount mount("pellix", dir.file("floppy.po"));
        ASSERT_TRUE(mount.mounted()) << mount.stderrText();
        expected = snapshot(mount.path());
        EXPECT_EQ(mount.unmount(), 0);
    }
    // An empty or failed snapshot could be matched by equally broken mounts, so the reference must
    // first be seen to hold a known file.
    ASSERT_NE(expected.find("Sapling"), std::string::npos) << expected;

    Tools::WozBuilder w(volume);
    Tools::WozBuilder flux(volume);
    // Set before woz() is called. The volume is the same as in w, so these tracks must make no
    // difference to the snapshot.
    flux.fluxTracks = {2, 3, 4};
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* format;
    } images[] = {
        {"floppy1.woz", w.woz(1), "woz"},   {"floppy2.woz", w.woz(2), "woz"},
        {"flux.woz", flux.woz(2), "woz"},   {"floppy.nib", w.nib(), "nib"},
        {"floppy.nb2", w.nib(6384), "nb2"},
    };
    int links = 0;
    for (const auto& image : images) {
        SCOPED_TRACE(image.name);
        const std::string path = dir.file(image.name);
        writeFile(path, image.bytes.data(), image.bytes.size());
        const std::string bare = dir.file("bare" + std::to_string(links++));
        ASSERT_EQ(::symlink(path.c_str(), bare.c_str()), 0);
        const std::string format = std::string("--format=") + image.format;
        // The three tuples must deduce to one type for the braced list to compile, which is why
        // path and bare are both std::string.
        for (const auto& [how, file, args] :
             {std::tuple{"by extension", path, std::vector<std::string>{"-d"}},
              std::tuple{"by format option", bare, std::vector<std::string>{"-d", format}},
              std::tuple{"by probing", bare, std::vector<std::string>{"-d"}}}) {
            SCOPED_TRACE(how);
            Mount::Options options;
            options.args = args;
            Mount mount("pellix", file, options);
            ASSERT_TRUE(mount.mounted()) << mount.stderrText();
            EXPECT_EQ(snapshot(mount.path()), expected);
            EXPECT_EQ(mount.unmount(), 0) << mount.stderrText();
        }
        // Checked after all three mounts, so none of them may have altered the image.
        EXPECT_EQ(readFile(path), std::string(image.bytes.begin(), image.bytes.end()));
    }

    // The sapling's first data block, named by its index block, gets a bad checksum.
    const unsigned index = builder.placement("Sapling").keyPointer;
    // An index block keeps the low bytes of its pointers in the first 256 bytes and the high bytes
    // in the second. Pointer 0 with low byte 42 and high byte 0 gives block 42.
    const unsigned first = volume[size_t{index} * 512] | (volume[size_t{index} * 512 + 256] << 8);
    Tools::WozBuilder damaged(volume);
    // With 8 blocks a track, block 42 would lie on track 5. A block spans two sectors; spoiling
    // the one that holds its first half is enough to make the block unreadable.
    damaged.badChecksums = {{first / 8, Device::NibbleAdaptor::BlockSector(first, 0)}};
    const std::string path = dir.file("damaged.woz");
    const std::vector<uint8_t> bytes = damaged.woz(2);
    writeFile(path, bytes.data(), bytes.size());
    Mount mount("pellix", path);
    // One bad sector in a file's data must not stop the volume from mounting.
    ASSERT_TRUE(mount.mounted()) << mount.stderrText();
    int error = 0;
    readAt(mount.file("Sapling"), 0, 512, &error);
    EXPECT_EQ(error, EIO);
    // Cleared so that the EIO from the read above cannot be taken for a result of the next one.
    error = 0;
    // Past the page that holds the bad block, which the kernel reads whole.
    EXPECT_EQ(readAt(mount.file("Sapling"), 4096, 512, &error).size(), 512u);
    EXPECT_EQ(error, 0);
    // The other files lie in undamaged sectors and must still come back whole.
    EXPECT_EQ(readFile(mount.file("Docs/Notes")), std::string(3000, 'n'));
    EXPECT_EQ(readFile(mount.file("ReadMe")), "Round the track.\r");
    EXPECT_EQ(mount.unmount(), 0);
}

// A capture no reader here can serve is refused before anything is mounted, in one line that
// names the program and the image and says why (status 1: not damaged, of a kind nothing here
// reads); under -d the library's own words follow.
TEST(ContainersE2E, CapturesOfDisksNothingReadsAreRefusedWithTheirReason) {
    TempDir dir;
    Tools::ProDOSBuilder builder("Old", 280);
    Tools::WozBuilder w(builder.build());
    w.thirteenSector = true;
    Tools::WozBuilder small(builder.build());
    small.diskType = 2;
    const std::string thirteen =
        ": a 13-sector disk (DOS 3.2, 5-and-3 encoding); only 16-sector disks can be read\n";
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string line;
    } cases[] = {
        {"old.woz", w.woz(2), "pellix: old.woz" + thirteen},
        {"old.nib", w.nib(), "pellix: old.nib" + thirteen},
        {"small.woz", small.woz(2),
         "pellix: small.woz: a 3.5-inch disk; only 5.25-inch disks can be read\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file(c.name), c.bytes.data(), c.bytes.size());
        for (bool debug : {false, true}) {
            std::vector<std::string> args = {dir.file(c.name), dir.path(), "-f"};
            if (debug)
                args.push_back("-d");
            const RunResult run = runProgram("pellix", args);
            EXPECT_EQ(run.status, 1) << run.err;
            const std::string first = run.err.substr(0, run.err.find('\n') + 1);
            EXPECT_EQ(first, c.line);
            EXPECT_EQ(run.err.find("pellix: detail: ") != std::string::npos, debug) << run.err;
            EXPECT_FALSE(isMountPoint(dir.path()));
        }
    }
}
