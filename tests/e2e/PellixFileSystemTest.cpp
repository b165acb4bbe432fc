// A mounted ProDOS volume seen through ordinary system calls: listings, attributes, reads at
// every boundary of the storage forms, directory offsets, lookups and the error replies.

#include "PellixVolume.h"
#include "support/FsProbe.h"
#include "support/Mount.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

using namespace testsupport;
using namespace pellixtest;

// Lists the root and compares names, inodes, offsets and types with what the builder placed. The
// expected names stand in on-disk order, not sorted, so an entry added to the fixture has to be
// inserted here at its own position, and the root's link count of 16 + 1 in the attributes test
// changes with it.
TEST_F(PellixMount, ListsEntriesInDiskOrderWithTheirAddresses) {
    const std::vector<std::string> expected = {"Empty",      "One",
                                               "Seed.511",   "Seed.512",
                                               "Sap.513",    "Sap.Full",
                                               "Tree.Min",   "Tree.Big",
                                               "Sparse.Sap", "Sparse.Tree",
                                               "Forked",     "Forked.Derived",
                                               "Forked.Big", "MixedCase.Name",
                                               "Many",       "Types"};
    int error;
    std::vector<DirEntry> root = readDirectory(mount->path(), 4096, &error);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(entryNames(root), expected); // no "." or "..": exactly the directory's entries
    for (size_t i = 0; i < root.size(); ++i) {
        SCOPED_TRACE(root[i].name);
        // An inode number is the byte address of the entry in the image, so it can be computed
        // from the builder's placement without asking the daemon.
        EXPECT_EQ(root[i].inode, address(root[i].name));
        // The offset given with an entry is the number of entries up to and including it: 1 after
        // "Empty", 16 after "Types". Offset 0 is therefore left to mean the start.
        EXPECT_EQ(root[i].nextOffset, static_cast<int64_t>(i + 1));
        const bool isDir = root[i].name == "Many" || root[i].name == "Types";
        EXPECT_EQ(root[i].type, isDir ? DT_DIR : DT_REG);
    }
    // The first entry of the volume directory sits after the header in block 2.
    EXPECT_EQ(root[0].inode, 2u * 512 + 4 + 39);

    // Three levels down, the listing must hold that directory's own single entry and nothing of
    // its parents.
    std::vector<DirEntry> deep = readDirectory(at("Many/Inner/Deep"), 4096, &error);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(entryNames(deep), std::vector<std::string>{"Leaf"});
}

// A directory of many blocks, read through user buffers that hold one entry, a few, or all;
// the daemon's own replies end where a 4 KiB request is full and go on from that offset.
TEST_F(PellixMount, DirectoryOffsetsSurviveSmallBuffers) {
    std::vector<std::string> expected;
    // Counting from 1001 keeps each name at four digits. With the 150 files the fixture makes, the
    // names run from F1001 to F1150 and Inner is the 151st entry.
    for (unsigned i = 1; i <= kDirFiles; ++i)
        expected.push_back("F" + std::to_string(1000 + i));
    expected.push_back("Inner");

    // A kernel directory record for a five-letter name takes 19 bytes of fields, the name and its
    // terminator, 25 in all, rounded up to 32. A 40-byte buffer thus holds one entry, 100 bytes
    // hold three, and 65536 hold the whole directory.
    for (size_t bufferSize : {40, 100, 1000, 4096, 65536}) {
        SCOPED_TRACE(bufferSize);
        int error;
        std::vector<DirEntry> entries = readDirectory(at("Many"), bufferSize, &error);
        ASSERT_EQ(error, 0);
        EXPECT_EQ(entryNames(entries), expected);
        for (size_t i = 0; i < entries.size(); ++i)
            ASSERT_EQ(entries[i].nextOffset, static_cast<int64_t>(i + 1));
    }
    // Seeking to an offset a listing gave resumes there.
    for (int64_t offset : {1, 77, 102, 150, 151}) {
        SCOPED_TRACE(offset);
        int error;
        std::vector<DirEntry> rest = readDirectory(at("Many"), 256, &error, offset);
        ASSERT_EQ(error, 0);
        // Since an offset counts the entries already passed, it serves directly as the index of
        // the first name still expected.
        EXPECT_EQ(entryNames(rest),
                  std::vector<std::string>(expected.begin() + offset, expected.end()));
    }
    // An entry in the directory's later blocks is named by that block.
    const Tools::ProDOSPlacement& many = builder.placement("Many");
    ASSERT_GT(many.directoryBlocks.size(), 10u);
    // The directory header takes slot 0 of the first block, so F1150, the 150th entry, sits in
    // slot 150. At 13 slots a block, 150 / 13 gives block index 11 of the chain, and dividing the
    // entry's byte address by 512 must give that block's number.
    EXPECT_EQ(address("Many/F1150") / 512, many.directoryBlocks[150 / 13]);
}

TEST_F(PellixMount, AttributesOfEveryKindOfEntry) {
    struct Case {
        std::string path;
        mode_t mode;
        nlink_t links;
        off_t size;
        time_t modified;
        time_t created;
    };
    const time_t fileModified = unixTime(2024, 5, 17, 11, 45);
    const time_t fileCreated = unixTime(2024, 5, 17, 10, 30);
    const time_t dirTime = unixTime(2024, 5, 17, 10, 0);
    // A directory's size is its blocks; every entry's st_blocks the blocks it really uses.
    const off_t rootSize = 4 * 512; // the volume directory's four blocks
    auto dirSize = [&](const std::string& path) {
        return static_cast<off_t>(builder.placement(path).directoryBlocks.size() * 512);
    };
    std::vector<Case> cases = {
        {"", S_IFDIR | 0755, 16 + 1, rootSize, unixTime(2024, 5, 17, 12, 0),
         unixTime(2024, 5, 17, 9, 0)},
        {"Many", S_IFDIR | 0755, kDirFiles + 1 + 1, dirSize("Many"), dirTime, dirTime},
        {"Many/Inner/Deep", S_IFDIR | 0755, 1 + 1, dirSize("Many/Inner/Deep"), dirTime, dirTime},
        {"Forked", S_IFREG | 0644, 1, 700, fileModified, fileCreated},
        {"Forked.Big", S_IFREG | 0644, 1, 0, fileModified, fileCreated},
        {"MixedCase.Name", S_IFREG | 0644, 1, 6, unixTime(2039, 1, 2, 3, 4),
         unixTime(1999, 12, 31, 23, 59)},
        {"Many/F1150", S_IFREG | 0644, 1, 10, fileModified, fileCreated},
    };
    for (const PlainFile& f : plainFiles())
        cases.push_back(
            {f.name, S_IFREG | 0644, 1, static_cast<off_t>(f.size), fileModified, fileCreated});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        struct stat st;
        ASSERT_EQ(::stat(at(c.path).c_str(), &st), 0) << strerror(errno);
        EXPECT_EQ(st.st_ino, c.path.empty() ? 1u : address(c.path));
        EXPECT_EQ(st.st_mode, c.mode);
        EXPECT_EQ(st.st_nlink, c.links);
        EXPECT_EQ(st.st_size, c.size);
        EXPECT_EQ(st.st_blksize, 512);
        EXPECT_EQ(st.st_blocks, c.path.empty() ? 4 : builder.placement(c.path).blocksUsed);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mtim.tv_sec, c.modified);
        EXPECT_EQ(st.st_atim.tv_sec, c.modified);
        EXPECT_EQ(st.st_ctim.tv_sec, c.created);
        EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    }
}

// Every file read whole through the page cache, and single ranges sent to the daemon exactly
// as asked (O_DIRECT) around every block, index and master-index boundary and the end of file.
TEST_F(PellixMount, ReadsAtEveryBoundary) {
    struct File {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    std::vector<File> files;
    // The seeds have to follow the order of plainFiles(), since each file's bytes depend on its
    // position there: Seed.511, for one, is filled from seed 3. Reordering that list changes the
    // expected contents.
    unsigned seed = 1;
    for (const PlainFile& f : plainFiles())
        files.push_back({f.name, pattern(f.size, seed++)});
    files.push_back({"Sparse.Sap", sparseSapling()});
    files.push_back({"Sparse.Tree", sparseTree()});
    files.push_back({"Forked", pattern(700, 50)});

    // 512 is the block size and 131072 is 256 * 512, the span of one index block, so the list
    // steps to just before, onto and just after these edges. Offsets beyond a shorter file's end
    // are kept on purpose: they must read as empty, without an error.
    const uint64_t kOffsets[] = {0,
                                 1,
                                 255,
                                 511,
                                 512,
                                 513,
                                 1023,
                                 1024,
                                 1500,
                                 3 * 512 - 1,
                                 3 * 512,
                                 4 * 512,
                                 131071,
                                 131072,
                                 131073,
                                 0x20000 + 512,
                                 2 * 0x20000 - 1,
                                 2 * 0x20000,
                                 299999,
                                 300000,
                                 393226,
                                 400000};
    const size_t kSizes[] = {1, 2, 100, 512, 513, 4096, 70000};
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = at(f.name);
        ASSERT_EQ(readFile(path), text(f.bytes));
        for (uint64_t offset : kOffsets) {
            for (size_t size : kSizes) {
                int error;
                // Through the page cache, a one-byte read at 511 would reach the daemon as whole
                // pages, and the odd starts and lengths would never be tried.
                std::string got = readAt(path, offset, size, &error, true);
                ASSERT_EQ(error, 0) << offset << " " << size;
                std::string want;
                // substr throws when the offset lies past the end, hence the test first. It also
                // cuts the length at the end: for the 511-byte file, offset 255 and size 512
                // expect 256 bytes.
                if (offset < f.bytes.size())
                    want = text(f.bytes).substr(offset, size);
                ASSERT_EQ(got, want) << "offset " << offset << " size " << size;
            }
        }
    }
}

TEST_F(PellixMount, LooksUpNamesIgnoringCaseAndRefusesInvalidOnes) {
    // Names ProDOS could not hold, such as one with a leading digit, a space or 16 characters, get
    // ENOENT like any absent name. Sap.51 and Sap.513x are one character short of and beyond a
    // real name, so a comparison over only the shorter length would wrongly match. Many/F1151 is
    // one past the last file.
    struct Case {
        std::string path;
        int error; // 0: found, with the inode of `same`
        std::string same;
    } cases[] = {
        {"MixedCase.Name", 0, "MixedCase.Name"},
        {"MIXEDCASE.NAME", 0, "MixedCase.Name"},
        {"mixedcase.name", 0, "MixedCase.Name"},
        {"many/inner/DEEP/leaf", 0, "Many/Inner/Deep/Leaf"},
        {"Many/F1001", 0, "Many/F1001"},
        {"Many/F1151", ENOENT, ""},
        {"Missing", ENOENT, ""},
        {"1Digit", ENOENT, ""},
        {".Dot", ENOENT, ""},
        {"With Space", ENOENT, ""},
        {"With-Hyphen", ENOENT, ""},
        {"ABCDEFGHIJKLMNO", ENOENT, ""},  // 15 characters, valid but absent
        {"ABCDEFGHIJKLMNOP", ENOENT, ""}, // 16
        {"Sap.513x", ENOENT, ""},
        {"Sap.51", ENOENT, ""},
        {"One/Under", ENOTDIR, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        struct stat st;
        int r = ::stat(at(c.path).c_str(), &st);
        if (c.error) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(errno, c.error);
        } else {
            ASSERT_EQ(r, 0) << strerror(errno);
            // Comparing inodes shows that the spelling led to the intended entry, not merely to
            // some entry.
            EXPECT_EQ(st.st_ino, address(c.same));
        }
    }
}

TEST_F(PellixMount, RefusesWhatAReadOnlyVolumeCannotDo) {
    struct Case {
        std::string path;
        int flags;
        int error;
    } cases[] = {
        {"One", O_RDONLY, 0},
        {"One", O_WRONLY, EROFS},
        {"One", O_RDWR, EROFS},
        {"Forked", O_WRONLY | O_APPEND, EROFS},
        {"Many", O_RDONLY | O_DIRECTORY, 0},
        {"", O_RDONLY | O_DIRECTORY, 0},
        {"Many", O_WRONLY, EISDIR},
        {"", O_RDWR, EISDIR},
        {"One", O_RDONLY | O_DIRECTORY, ENOTDIR},
        {"Missing", O_RDONLY, ENOENT},
        {"Many/Missing", O_RDONLY, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.flags));
        EXPECT_EQ(openError(at(c.path), c.flags), c.error);
    }
}

TEST_F(PellixMount, ForkedFileShowsItsDataFork) {
    struct stat st;
    ASSERT_EQ(::stat(at("Forked").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 700);
    EXPECT_EQ(readFile(at("Forked")), text(pattern(700, 50)));
    // An empty data fork must read as an empty file, in line with the size of 0 the attributes
    // test expects.
    EXPECT_EQ(readFile(at("Forked.Big")), "");
}

TEST_F(PellixMount, StatfsReportsTheVolume) {
    struct statvfs st;
    ASSERT_EQ(::statvfs(mount->path().c_str(), &st), 0);
    EXPECT_EQ(st.f_bsize, 512u);
    EXPECT_EQ(st.f_frsize, 512u);
    EXPECT_EQ(st.f_blocks, kVolumeBlocks);
    // What the bit map marks free.
    EXPECT_GT(st.f_bfree, 0u);
    EXPECT_LT(st.f_bfree, kVolumeBlocks);
    EXPECT_EQ(st.f_bavail, st.f_bfree);
    EXPECT_EQ(st.f_files, 0u);
    EXPECT_EQ(st.f_ffree, 4294967295u);
    EXPECT_EQ(st.f_namemax, 15u);
}

// The daemon keeps serving however the requests come, and its trace names each operation.
TEST_F(PellixMount, TracesEveryOperation) {
    // One call for each group of trace lines: the whole read gives the lookup, open, read and
    // release, the stat of the root gives get_attr 1, and the size of 0 in the two attribute calls
    // asks only for the length needed.
    ASSERT_EQ(readFile(at("One")).size(), 1u);
    struct stat st;
    ASSERT_EQ(::stat(mount->path().c_str(), &st), 0);
    getXattr(at("One"), "prodos.FileType", 0);
    listXattr(at("One"), 0);
    const unsigned one = address("One");
    // Some entries are only the beginning of a trace line, such as "ReadIndex(", because what
    // follows is not fixed here. They are searched for as substrings, in no particular order.
    const std::vector<std::string> lines{"lookup: 1 One\n",
                                         "file found!\n",
                                         "open: " + std::to_string(one) + "\n",
                                         "read: " + std::to_string(one) + " ",
                                         "ReadIndex(",
                                         "release: " + std::to_string(one) + "\n",
                                         "get_attr 1\n",
                                         "getxattr: " + std::to_string(one) +
                                             " prodos.FileType 0 0 \n",
                                         "listxattr " + std::to_string(one) + "\n",
                                         "119 prodos.FileType\n"};
    // The release reaches the daemon after close() has returned.
    const std::string err = mount->stderrOnce([&](const std::string& text) {
        for (const std::string& line : lines)
            if (text.find(line) == std::string::npos)
                return false;
        return true;
    });
    // Checked again one by one, so that a failure names the missing line.
    for (const std::string& line : lines) {
        EXPECT_NE(err.find(line), std::string::npos) << line;
    }
}
