// The one table of the handles the kernel holds: a number is never handed out twice, so a late
// or stray number finds nothing rather than another file.
#include "bin/common/HandleTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

TEST(DaemonHandleTable, NumbersAreNeverReusedAndStrayOnesFindNothing) {
    Daemon::HandleTable<std::string> table;
    const uint64_t a = table.add(std::make_shared<std::string>("a"));
    const uint64_t b = table.add(std::make_shared<std::string>("b"));
    EXPECT_NE(a, b);
    EXPECT_EQ(*table.find(a), "a");
    table.remove(a);
    EXPECT_EQ(table.find(a), nullptr);
    table.remove(a); // a second release changes nothing
    const uint64_t c = table.add(std::make_shared<std::string>("c"));
    EXPECT_NE(c, a);
    EXPECT_EQ(*table.find(b), "b");
    EXPECT_EQ(table.find(0), nullptr);
    EXPECT_EQ(table.find(~uint64_t(0)), nullptr);
    EXPECT_EQ(table.size(), 2u);
}

TEST(DaemonHandleTable, AReaderKeepsItsObjectWhileItIsReleased) {
    Daemon::HandleTable<std::string> table;
    const uint64_t fh = table.add(std::make_shared<std::string>("kept"));
    std::shared_ptr<std::string> held = table.find(fh);
    table.remove(fh);
    EXPECT_EQ(*held, "kept");
}
