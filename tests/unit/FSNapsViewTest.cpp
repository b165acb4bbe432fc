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
    for (const auto& c : cases) {
        EXPECT_EQ(FS::NapsView::Escaped(c.stored), c.escaped) << c.stored;
        EXPECT_EQ(FS::NapsView::Unescaped(c.escaped), c.stored) << c.escaped;
    }
    // What is not an escape stays as it is.
    for (const char* name : {"50%", "A%2", "A%zz", "%%41"})
        EXPECT_EQ(FS::NapsView::Unescaped(name), name == std::string("%%41") ? "%A" : name);
}

TEST(FSNapsView, ASuffixIsTheLastHashAndSixOrSevenDigits) {
    const struct {
        const char* name;
        const char* unsuffixed;
    } cases[] = {
        {"HELLO#ff2000", "HELLO"},
        {"HELLO#FF2000R", "HELLO"},
        {"A#B#040000r", "A#B"},
        {"HELLO", "HELLO"},
        {"HELLO#ff200", "HELLO#ff200"},
        {"HELLO#ff20000", "HELLO#ff20000"},
        {"HELLO#ff200g", "HELLO#ff200g"},
        {"HELLO#ff2000x", "HELLO#ff2000x"},
        {"#040000", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FS::NapsView::Unsuffixed(c.name), c.unsuffixed) << c.name;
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
