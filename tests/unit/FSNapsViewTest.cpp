// How the NAPS view and the "user." names present a volume's types to Linux tools.
#include "FS/NapsView.h"
#include "FS/UserNames.h"

#include <gtest/gtest.h>

TEST(FSNapsView, NapsNamesEscapeWhatAHostNameCannotHold) {
    const struct {
        std::string stored;
        std::string escaped;
    } cases[] = {
        {"PLAIN", "PLAIN"},
        {"A/B", "A%2fB"},
        {std::string("C\0D", 3), "C%00D"},
        {"100%", "100%25"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FS::NapsView::Escaped(c.stored), c.escaped) << c.stored;
}

TEST(FSUserNames, CopiesTheSmallAttributesUnderUserNames) {
    const std::vector<std::string> names = {"prodos.FileType",     "prodos.AuxType",
                                            "prodos.ResourceFork", "com.apple.FinderInfo",
                                            "user.charset",        "pascal.fileKind"};
    EXPECT_EQ(FS::UserNames::Listed(names),
              (std::vector<std::string>{"prodos.FileType", "prodos.AuxType", "prodos.ResourceFork",
                                        "com.apple.FinderInfo", "user.charset", "pascal.fileKind",
                                        "user.prodos.FileType", "user.prodos.AuxType",
                                        "user.com.apple.FinderInfo", "user.pascal.fileKind"}));
    const struct {
        const char* asked;
        const char* meant;
    } cases[] = {{"user.prodos.FileType", "prodos.FileType"},
                 {"user.pascal.fileKind", "pascal.fileKind"},
                 {"user.prodos.ResourceFork", "user.prodos.ResourceFork"},
                 {"user.charset", "user.charset"},
                 {"prodos.AuxType", "prodos.AuxType"},
                 {"user.", "user."}};
    for (const auto& c : cases)
        EXPECT_EQ(FS::UserNames::Meant(c.asked), c.meant) << c.asked;
}
