// What a mounted Pascal volume shows through the kernel: the listing and its offsets, the
// attributes of the volume and its files, reads of data and text, lookups, refused opens, the
// extended attributes and the free-space figures.

#include "PascalVolume.h"

#include "support/FsProbe.h"
#include "support/Mount.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace testsupport;
using pascaltest::Sample;

namespace {

// Gives each test its own temporary directory, a freshly written sample image in it and a
// foreground daemon serving that image. The tests read through the mount and compare with the
// strings and numbers kept in `sample`, so image and expectations come from one object.
class PascalFileSystem : public ::testing::Test {
protected:
    void SetUp() override {
        PELLIX_REQUIRE_FUSE();
        mount =
            std::make_unique<Mount>("pellix_pascal", sample.write(dir), pascaltest::foreground());
        // A fatal failure in SetUp keeps the test body from running, so the tests use `mount`
        // without checking it. Such an assertion needs a function returning void, which is why the
        // mount is made here and not in a constructor.
        ASSERT_TRUE(mount->mounted()) << mount->stderrText();
    }

    std::string file(const std::string& name) const { return mount->file(name); }

    // The order of these three matters: members are destroyed last to first, so the Mount goes
    // before the directory that holds its image.
    TempDir dir;
    Sample sample;
    std::unique_ptr<Mount> mount;
};

} // namespace

TEST_F(PascalFileSystem, ListsDotsThenFilesWithTheirOffsets) {
    int error;
    std::vector<DirEntry> all = readDirectory(mount->path(), 4096, &error);
    ASSERT_EQ(error, 0);
    // The two dots and five files. The volume has six files, but the one without a name is left
    // out.
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all[0].name, ".");
    EXPECT_EQ(all[1].name, "..");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(all[i].inode, 1u);
        EXPECT_EQ(all[i].type, DT_DIR);
        EXPECT_EQ(all[i].nextOffset, i + 1);
    }
    // File i comes before offset 2 + i and after 3 + i; the file with an empty name (index 4)
    // is not listed but keeps its place.
    const int64_t nextOffsets[] = {3, 4, 5, 6, 8};
    for (size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(Sample::kListed[k]);
        EXPECT_EQ(all[k + 2].name, Sample::kListed[k]);
        EXPECT_EQ(all[k + 2].inode, Sample::kInodes[k]);
        EXPECT_EQ(all[k + 2].type, DT_REG);
        // The last listed file has index 5, so the offset after it is 3 + 5 = 8. The jump from 6
        // to 8 is the place the nameless file keeps.
        EXPECT_EQ(all[k + 2].nextOffset, nextOffsets[k]);
    }

    // Resuming at any offset the listing handed out goes on with the entry after it; a buffer
    // that holds one or a few entries at a time sees the same listing.
    const std::vector<std::string> names = entryNames(all);
    // `firstIndex` is the position in `names` where the resumed listing must begin. Offset 6
    // stands before the nameless file and 7 after it, so both go on with SHORT.TEXT at position 6.
    // Offset 8 is the end and 100 lies beyond it: both give an empty listing without an error.
    struct Case {
        int64_t offset;
        size_t firstIndex;
    } resumes[] = {{1, 1}, {2, 2}, {3, 3}, {5, 5}, {6, 6}, {7, 6}, {8, 7}, {100, 7}};
    for (const Case& c : resumes) {
        SCOPED_TRACE("offset " + std::to_string(c.offset));
        std::vector<std::string> rest =
            entryNames(readDirectory(mount->path(), 4096, &error, c.offset));
        EXPECT_EQ(error, 0);
        EXPECT_EQ(rest, std::vector<std::string>(names.begin() + c.firstIndex, names.end()));
    }
    for (size_t bufferSize : {32, 48, 80, 200}) {
        SCOPED_TRACE("buffer " + std::to_string(bufferSize));
        EXPECT_EQ(entryNames(readDirectory(mount->path(), bufferSize, &error)), names);
        EXPECT_EQ(error, 0);
    }
}

// Far more entries than one readdir reply of the kernel's size holds: each reply stops at the
// entry that does not fit, and the next one starts with it.
TEST(PascalLargeDirectory, ListsEveryFileAcrossManyReplies) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    Tools::PascalBuilder builder("MANY", 1600);
    // Makes room for a directory far larger than the usual blocks 2 to 5. With entries of 26
    // bytes, 600 files and the volume's own entry take 601 * 26 = 15626 bytes, or 31 blocks, which
    // fit before block 40. The files need one block apiece, so 1600 blocks are plenty.
    builder.headerLastBlock = 40;
    std::vector<std::string> expected{".", ".."};
    for (unsigned i = 0; i < 600; ++i) {
        // "FILE.NUMBER.599" is 15 characters, the longest name a volume allows, and fills the
        // array together with its terminator. A fourth digit would be cut off by snprintf and give
        // duplicate names.
        char name[16];
        std::snprintf(name, sizeof name, "FILE.NUMBER.%03u", i);
        builder.addFile(name, 5, std::string(1 + i % 3, static_cast<char>('a' + i % 26)));
        expected.push_back(name);
    }
    builder.write(dir.file("many.po"));
    Mount m("pellix_pascal", dir.file("many.po"), pascaltest::foreground());
    ASSERT_TRUE(m.mounted()) << m.stderrText();

    for (size_t bufferSize : {40, 4096, 32768}) {
        SCOPED_TRACE("buffer " + std::to_string(bufferSize));
        int error;
        std::vector<DirEntry> listed = readDirectory(m.path(), bufferSize, &error);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(entryNames(listed), expected);
        // No file here is nameless, so the offsets have no gap: "." gives 1 and the last file, at
        // position 601, gives 602. An entry lost or repeated between two replies would break the
        // sequence.
        for (size_t k = 0; k < listed.size(); ++k)
            EXPECT_EQ(listed[k].nextOffset, static_cast<int64_t>(k + 1));
    }
    // The last file, looked up in lower case: 599 % 3 is 2 and 599 % 26 is 1, so it holds "bbb".
    EXPECT_EQ(readFile(m.file("file.number.599")), std::string(1 + 599 % 3, 'a' + 599 % 26));
}

TEST_F(PascalFileSystem, StatsTheVolumeAndItsFiles) {
    struct stat st;
    ASSERT_EQ(::stat(mount->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0555));
    EXPECT_EQ(st.st_ino, 1u);
    EXPECT_EQ(st.st_nlink, 7u); // six files and one
    EXPECT_EQ(st.st_size, 6 * 512);
    EXPECT_EQ(st.st_blocks, 6);
    // A date on the disk has a day but no time of day, so noon of that day is expected. The
    // volume's date serves for all three times.
    const time_t boot = pascaltest::noonOf(24, 3, 15);
    EXPECT_EQ(st.st_atime, boot);
    EXPECT_EQ(st.st_mtime, boot);
    EXPECT_EQ(st.st_ctime, boot);

    // Inodes follow the place in the directory, 2 + index, so SHORT.TEXT at index 5 has 7 and the
    // nameless file's 6 is skipped. For text, the size is that of the decoded text while the
    // blocks are those of the encoded form on the disk. DATA.BIN's 1124 bytes are two full blocks
    // and 100 bytes, hence 3.
    struct Case {
        const char* name;
        ino_t inode;
        off_t size;
        blkcnt_t blocks;
        time_t mtime;
    } cases[] = {
        {"DATA.BIN", 2, 1124, 3, pascaltest::noonOf(87, 5, 9)},
        {"LONG.TEXT", 3, static_cast<off_t>(sample.longText.size()),
         static_cast<blkcnt_t>(Tools::PascalBuilder::EncodeText(sample.longText).size() / 512),
         pascaltest::noonOf(99, 12, 31)},
        {"CODE", 4, 1024, 2, pascaltest::noonOf(1, 1, 1)},
        {"ODD_NAME", 5, 40, 1, 0}, // no date
        {"SHORT.TEXT", 7, static_cast<off_t>(sample.shortText.size()), 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::stat(file(c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0444));
        EXPECT_EQ(st.st_ino, c.inode);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_size, c.size);
        EXPECT_EQ(st.st_blocks, c.blocks);
        EXPECT_EQ(st.st_blksize, 512);
        EXPECT_EQ(st.st_mtime, c.mtime);
        EXPECT_EQ(st.st_uid, 0u);
    }
}

TEST_F(PascalFileSystem, ReadsTextAsPlainTextAcrossPages) {
    EXPECT_EQ(readFile(file("LONG.TEXT")), sample.longText);
    EXPECT_EQ(readFile(file("SHORT.TEXT")), sample.shortText);
    // Direct reads reach the daemon with these very offsets: starts and ends on both sides of
    // every page boundary of the decoded text, and pieces that span several pages.
    const std::string& text = sample.longText;
    // 97 has no factor in common with the block and page sizes, so the starts drift across the
    // pages instead of hitting the same spots. The loop runs a little past the end to take in
    // reads that begin there.
    for (size_t offset = 0; offset < text.size() + 50; offset += 97) {
        for (size_t size : {1, 300, 1500, 5000}) {
            SCOPED_TRACE("offset " + std::to_string(offset) + " size " + std::to_string(size));
            int error;
            std::string got = readAt(file("LONG.TEXT"), offset, size, &error, true);
            EXPECT_EQ(error, 0);
            // `substr` cuts a piece that runs over the end, just as a short read does, but throws
            // when it starts beyond the end; hence the test of the offset first.
            EXPECT_EQ(got, offset < text.size() ? text.substr(offset, size) : std::string());
        }
    }
}

TEST_F(PascalFileSystem, ReadsDataAtBlockBoundaries) {
    // DATA.BIN is 512 + 512 + 100 bytes. The read at 511 crosses a block boundary and the one at
    // 1024 takes exactly the partial last block. At 1100 just 24 of the 99 bytes asked for exist,
    // at 1123 one of 10, and from 1124 on none, which is an empty answer and not an error.
    struct Case {
        const char* name;
        uint64_t offset;
        size_t size;
    } cases[] = {
        {"DATA.BIN", 0, 1124},  {"DATA.BIN", 0, 512},   {"DATA.BIN", 511, 2},
        {"DATA.BIN", 512, 512}, {"DATA.BIN", 1023, 1},  {"DATA.BIN", 1024, 100},
        {"DATA.BIN", 1100, 99}, {"DATA.BIN", 1123, 10}, {"DATA.BIN", 1124, 10},
        {"DATA.BIN", 5000, 10}, {"CODE", 1020, 100},    {"CODE", 0, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.offset));
        const std::string& whole = std::string(c.name) == "CODE" ? sample.code : sample.data;
        const std::string expected =
            c.offset < whole.size() ? whole.substr(c.offset, c.size) : std::string();
        // Through the page cache the kernel asks the daemon for whole pages; a direct read passes
        // on the offset and size given here. Both ways must yield the same bytes.
        for (bool direct : {false, true}) {
            int error;
            EXPECT_EQ(readAt(file(c.name), c.offset, c.size, &error, direct), expected);
            EXPECT_EQ(error, 0);
        }
    }
}

TEST_F(PascalFileSystem, LooksUpNamesInAnyCase) {
    // "FILE.NAME.IS.16C" has 16 characters, one more than a volume name can hold, and is answered
    // as a missing file, not as a name too long. The last two paths go through a regular file as
    // if it were a directory.
    struct Case {
        const char* path;
        int error;
        ino_t inode;
    } cases[] = {
        {"DATA.BIN", 0, 2},
        {"data.bin", 0, 2},
        {"Long.Text", 0, 3},
        {"odd_name", 0, 5},
        {"ODD_NAME", 0, 5},
        {"NOPE", ENOENT, 0},
        {"FILE.NAME.IS.16C", ENOENT, 0},
        {"DATA.BIN.", ENOENT, 0},
        {"HIDDEN", ENOENT, 0}, // its name is empty on the disk
        {"DATA.BIN/x", ENOTDIR, 0},
        {"CODE/.", ENOTDIR, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        struct stat st;
        int rc = ::stat(file(c.path).c_str(), &st);
        // errno means something only after a failed call, and `st` is filled only by a successful
        // one, so the inode is compared just in that case.
        EXPECT_EQ(rc == 0 ? 0 : errno, c.error);
        if (rc == 0) {
            EXPECT_EQ(st.st_ino, c.inode);
        }
    }
}

// The mount is read-only, so the kernel answers every write open with EROFS before the daemon
// sees it (the daemon itself refuses them with EACCES).
TEST_F(PascalFileSystem, RefusesWritesAndOpensTheRootOnlyAsADirectory) {
    // The empty path is the root of the mount. Opening it for writing gives EISDIR, not EROFS,
    // because the kernel checks for a directory before it looks at the read-only mount. O_TRUNC
    // counts as a write even with O_RDONLY.
    struct Case {
        const char* path;
        int flags;
        int error;
    } cases[] = {
        {"DATA.BIN", O_RDONLY, 0},
        {"DATA.BIN", O_WRONLY, EROFS},
        {"DATA.BIN", O_RDWR, EROFS},
        {"LONG.TEXT", O_WRONLY | O_APPEND, EROFS},
        {"SHORT.TEXT", O_RDONLY | O_TRUNC, EROFS},
        {"NEW", O_WRONLY | O_CREAT, EROFS},
        {"", O_RDONLY | O_DIRECTORY, 0},
        {"", O_WRONLY, EISDIR},
        {"CODE", O_RDONLY | O_DIRECTORY, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " flags " + std::to_string(c.flags));
        EXPECT_EQ(openError(file(c.path), c.flags), c.error);
    }
    // The refused O_TRUNC must have left the contents whole.
    EXPECT_EQ(readFile(file("SHORT.TEXT")), sample.shortText);
    EXPECT_NE(mountInfoLine(mount->path()).find(" ro,"), std::string::npos)
        << mountInfoLine(mount->path());
}

// Handles freed and handed out again never mix up the files behind them.
TEST_F(PascalFileSystem, ReusedHandlesReadTheirOwnFiles) {
    const std::pair<const char*, const std::string*> files[] = {
        {"DATA.BIN", &sample.data},
        {"CODE", &sample.code},
        {"LONG.TEXT", &sample.longText},
        {"SHORT.TEXT", &sample.shortText},
    };
    // An `fd` of -1 marks a slot not opened yet; `file` is an index into `files`.
    struct Open {
        int fd = -1;
        size_t file = 0;
    };
    // Six slots for four files, so once all are filled some file is open through more than one
    // handle.
    std::vector<Open> open(6);
    // An ASSERT inside leaves the lambda, not the test, so the remaining handles are still
    // checked. The buffer is 10 bytes longer than the file, so a read running past the end shows
    // as a wrong count.
    auto check = [&](const Open& o) {
        const std::string& whole = *files[o.file].second;
        std::string got(whole.size() + 10, '\0');
        ssize_t n = ::pread(o.fd, got.data(), got.size(), 0);
        ASSERT_EQ(n, static_cast<ssize_t>(whole.size())) << files[o.file].first;
        got.resize(static_cast<size_t>(n));
        EXPECT_EQ(got, whole) << files[o.file].first;
    };
    for (unsigned round = 0; round < 60; ++round) {
        // 7 leaves 1 when divided by 6, so the slots are taken in turn and a handle lives for six
        // rounds. It is closed right before the next open, which lets the daemon hand the freed
        // one out again.
        Open& o = open[(round * 7) % open.size()];
        if (o.fd >= 0)
            ::close(o.fd);
        // The term round / 4 shifts the order of files every four rounds, so slots change files:
        // slot 0 has DATA.BIN in round 0 and SHORT.TEXT in round 6.
        o.file = (round * 3 + round / 4) % 4;
        o.fd = ::open(file(files[o.file].first).c_str(), O_RDONLY | O_DIRECT);
        ASSERT_GE(o.fd, 0);
        // Reads all open handles again, not just the new one, so that an older handle now leading
        // to the wrong file is caught in the round that caused it.
        for (const Open& each : open)
            if (each.fd >= 0)
                check(each);
    }
    for (const Open& o : open)
        if (o.fd >= 0)
            ::close(o.fd);
}

TEST_F(PascalFileSystem, OffersTheFileKindAndTheTextEncoding) {
    struct ListCase {
        const char* path;
        std::vector<std::string> names;
    } lists[] = {
        {"", {}},
        // The file kind once more under a "user." name, which copying tools keep.
        {"DATA.BIN", {"pascal.fileKind", "user.pascal.fileKind"}},
        {"CODE", {"pascal.fileKind", "user.pascal.fileKind"}},
        {"LONG.TEXT",
         {"pascal.fileKind", "com.apple.TextEncoding", "user.charset", "user.pascal.fileKind"}},
    };
    for (const ListCase& c : lists) {
        SCOPED_TRACE(std::string("list of '") + c.path + "'");
        // A size of 0 asks for the length alone, which must agree with the length of the list
        // actually returned.
        XattrAnswer length = listXattr(file(c.path), 0);
        XattrAnswer full = listXattr(file(c.path), 4096);
        EXPECT_EQ(full.error, 0);
        EXPECT_EQ(xattrNames(full.value), c.names);
        EXPECT_EQ(length.length, full.length);
        // The root has an empty list; without this test 0 - 1 would become a huge buffer size.
        if (full.length > 0) {
            XattrAnswer small = listXattr(file(c.path), static_cast<size_t>(full.length - 1));
            EXPECT_EQ(small.error, ERANGE);
        }
    }

    // The kind is one raw byte, not a digit. Values come without a terminator: "ascii" fits in
    // exactly 5 bytes, and "us-ascii;1536" has 13, so 12 gives ERANGE instead of a cut value.
    // Attribute names, unlike file names, are matched with their case, so "pascal.filekind" is not
    // found.
    struct Case {
        const char* path;
        const char* name;
        size_t size;
        int error;
        std::string value; // for size 0: only its length counts
    } cases[] = {
        {"DATA.BIN", "pascal.fileKind", 0, 0, "\x05"},
        {"DATA.BIN", "pascal.fileKind", 1, 0, "\x05"},
        {"CODE", "pascal.fileKind", 64, 0, "\x02"},
        {"LONG.TEXT", "pascal.fileKind", 64, 0, "\x03"},
        {"LONG.TEXT", "user.charset", 0, 0, "ascii"},
        {"LONG.TEXT", "user.charset", 3, ERANGE, ""},
        {"LONG.TEXT", "user.charset", 5, 0, "ascii"},
        {"SHORT.TEXT", "com.apple.TextEncoding", 0, 0, "us-ascii;1536"},
        {"SHORT.TEXT", "com.apple.TextEncoding", 12, ERANGE, ""},
        {"SHORT.TEXT", "com.apple.TextEncoding", 100, 0, "us-ascii;1536"},
        {"DATA.BIN", "user.charset", 64, ENODATA, ""},
        {"DATA.BIN", "com.apple.TextEncoding", 0, ENODATA, ""},
        {"LONG.TEXT", "user.mime_type", 64, ENODATA, ""},
        {"LONG.TEXT", "pascal.filekind", 64, ENODATA, ""},
        {"", "pascal.fileKind", 64, ENODATA, ""},
        {"", "user.charset", 0, ENODATA, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.name + " size " + std::to_string(c.size));
        XattrAnswer a = getXattr(file(c.path), c.name, c.size);
        EXPECT_EQ(a.error, c.error);
        if (c.error != 0)
            continue;
        EXPECT_EQ(a.length, static_cast<ssize_t>(c.value.size()));
        if (c.size != 0) {
            EXPECT_EQ(a.value, c.value);
        }
    }
}

TEST_F(PascalFileSystem, ReportsTheFreeBlocks) {
    // Directory up to block 6; DATA.BIN 6-9; a gap of 3; then every other file in a row.
    unsigned used = 0;
    unsigned end = 6;
    // `used` counts the blocks the files fill; `end` also steps over the gaps and finishes one
    // past the last file. DATA.BIN takes (1124 + 511) / 512 = 3 blocks, which moves `end` from 6
    // to 9.
    for (const Tools::PascalBuilder::File& f : sample.builder.files()) {
        unsigned blocks = static_cast<unsigned>((f.bytes.size() + 511) / 512);
        used += blocks;
        end += f.gapBefore + blocks;
    }
    struct statvfs sv;
    ASSERT_EQ(::statvfs(mount->path().c_str(), &sv), 0);
    EXPECT_EQ(sv.f_bsize, 512u);
    EXPECT_EQ(sv.f_frsize, 512u);
    EXPECT_EQ(sv.f_blocks, Sample::kBlocks);
    // f_bfree counts all blocks outside the directory and the files, the gap included, while
    // f_bavail counts just the run after the last file. Their difference is therefore the gap of
    // 3.
    EXPECT_EQ(sv.f_bfree, Sample::kBlocks - 6 - used);
    EXPECT_EQ(sv.f_bavail, Sample::kBlocks - end);
    EXPECT_EQ(sv.f_bfree - sv.f_bavail, 3u);
    // The nameless file counts here although the listing leaves it out.
    EXPECT_EQ(sv.f_files, 6u);
    EXPECT_EQ(sv.f_namemax, 15u);
    EXPECT_TRUE(sv.f_flag & ST_RDONLY);
}
