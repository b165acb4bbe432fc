#include "bin/pascal/FileTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace {

std::shared_ptr<Pascal::FileEntry> entry(const char* name) {
    return Pascal::FileEntry::Create(name, 5);
}

} // namespace

// Handles are reused most recently freed first; a fresh slot only when none is free.
TEST(PascalFileTable, ReusesTheMostRecentlyFreedHandle) {
    FileTable table;
    auto a = entry("A"), b = entry("B"), c = entry("C"), d = entry("D"), e = entry("E");
    EXPECT_EQ(table.open(a), 0u);
    EXPECT_EQ(table.open(b), 1u);
    EXPECT_TRUE(table.release(0));
    EXPECT_EQ(table.open(c), 0u);
    EXPECT_EQ(table.open(d), 2u);
    EXPECT_EQ(table.at(0), c);
    EXPECT_EQ(table.at(1), b);
    EXPECT_EQ(table.at(2), d);

    EXPECT_TRUE(table.release(2));
    EXPECT_TRUE(table.release(1));
    EXPECT_EQ(table.open(e), 1u);
    EXPECT_EQ(table.open(a), 2u);
    EXPECT_EQ(table.open(b), 3u);
    EXPECT_EQ(table.openCount(), 4u);

    // A handle that is not open changes nothing: it can never be handed out twice.
    EXPECT_TRUE(table.release(3));
    EXPECT_FALSE(table.release(3));
    EXPECT_FALSE(table.release(99));
    EXPECT_EQ(table.at(3), nullptr);
    EXPECT_EQ(table.at(99), nullptr);
    EXPECT_EQ(table.open(c), 3u);
    EXPECT_EQ(table.open(d), 4u);
}

// The slot shares the entry: it lives while open even when every other owner lets go.
TEST(PascalFileTable, KeepsItsEntriesAlive) {
    FileTable table;
    std::weak_ptr<Pascal::FileEntry> watch;
    {
        auto f = entry("KEPT");
        watch = f;
        table.open(f);
    }
    EXPECT_FALSE(watch.expired());
    table.release(0);
    EXPECT_TRUE(watch.expired());
}
