// The one naming rule of every file system's listings, and lookups that agree with the listing.
#include "FS/Directory.h"
#include "FS/ReadResult.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using FS::Directory;

TEST(FSDirectory, ShowsStoredNamesByOneRule) {
    const struct {
        std::string stored;
        std::string shown;
    } cases[] = {
        {"PLAIN.NAME", "PLAIN.NAME"},
        {"A/B", "A_B"},
        {std::string("C\0D", 3), "C\xE2\x90\x80"
                                 "D"},
        {"NEW\nLINE", "NEW\xE2\x90\x8ALINE"},
        {"ESC\x1b]0;X\x07", "ESC\xE2\x90\x9B]0;X\xE2\x90\x87"},
        {"DEL\x7F", "DEL\xE2\x90\xA1"},
        // Bytes that are no UTF-8 character, and C1 controls, as messages show them; valid
        // UTF-8 stays as it is.
        {"HIGH\xC1\xFF", "HIGH\\xc1\\xff"},
        {"CSI\xC2\x9B"
         "2J",
         "CSI\\xc2\\x9b"
         "2J"},
        {"LONE\x9B", "LONE\\x9b"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"", ""},
        {".", ""},
        {"..", ""},
        {"...", "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(Directory::ShownName(c.stored), c.shown);
    }
}

TEST(FSDirectory, NamesEqualOnceShownAreToldApartAndAllReachable) {
    std::vector<Directory::Stored> stored = {
        {"A/B", 10, FS::NodeKind::File},   {"A_B", 11, FS::NodeKind::File},
        {"", 12, FS::NodeKind::File},      {"A_B", 13, FS::NodeKind::Directory},
        {"A_B~2", 14, FS::NodeKind::File}, {"Other", 15, FS::NodeKind::File},
    };
    Directory directory(stored);
    // In stored order the first A_B keeps its name, and later ones take the next free number: ids
    // 11 and 13 become ~2 and ~3. The stored A_B~2 then finds its name taken and becomes A_B~2~2.
    // Id 12 has an empty name and is not listed.
    const std::vector<std::pair<std::string, uint64_t>> expected = {
        {"A_B", 10}, {"A_B~2", 11}, {"A_B~3", 13}, {"A_B~2~2", 14}, {"Other", 15}};
    ASSERT_EQ(directory.entries().size(), expected.size());
    const uint64_t positions[] = {0, 1, 3, 4, 5}; // the empty name keeps its place
    for (size_t i = 0; i < expected.size(); ++i) {
        const FS::DirectoryEntry& e = directory.entries()[i];
        EXPECT_EQ(e.name, expected[i].first);
        EXPECT_EQ(e.id, expected[i].second);
        EXPECT_EQ(e.position, positions[i]);
        const FS::DirectoryEntry* found = directory.find(e.name);
        ASSERT_NE(found, nullptr) << e.name;
        EXPECT_EQ(found->id, e.id);
    }
    EXPECT_EQ(directory.entries()[2].kind, FS::NodeKind::Directory);
}

TEST(FSDirectory, LookupTakesTheExactNameFirstThenAnyLetterCase) {
    Directory directory({{"Read.Me", 1, FS::NodeKind::File},
                         {"READ.ME", 2, FS::NodeKind::File},
                         {"read.me", 3, FS::NodeKind::File}});
    const struct {
        const char* name;
        uint64_t id; // 0: not found
    } cases[] = {{"Read.Me", 1}, {"READ.ME", 2},  {"read.me", 3}, {"rEAD.mE", 1},
                 {"Read.M", 0},  {"Read.Me.", 0}, {"", 0}};
    // rEAD.mE equals no entry exactly, so the first entry that matches without regard to case
    // wins, id 1. Read.M and Read.Me. show that neither a shorter nor a longer name matches.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FS::DirectoryEntry* found = directory.find(c.name);
        EXPECT_EQ(found ? found->id : 0, c.id);
    }
}

TEST(FSReadResult, JoinsPiecesThatFollowInMemoryAndKeepsZerosApart) {
    FS::ReadResult result;
    const char data[] = "abcdefgh";
    result.add(data, 3);
    result.add(data + 3, 2);
    result.addZeros(4);
    // data + 5 follows the second piece in memory, but the zeros added in between keep it a piece
    // of its own: 5 bytes, 4 zeros and 3 bytes make 12.
    result.add(data + 5, 3);
    EXPECT_EQ(result.pieces().size(), 3u);
    EXPECT_EQ(result.size(), 12u);
    EXPECT_EQ(result.bytes(), std::string("abcde\0\0\0\0fgh", 12));
    result.clear();
    result.addZeros(300 * 1024);
    EXPECT_EQ(result.size(), 300u * 1024);
    EXPECT_EQ(result.bytes(), std::string(300 * 1024, '\0'));
}
