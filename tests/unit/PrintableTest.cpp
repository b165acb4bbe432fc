// What reaches a terminal, a path or a mount option from a disk is text and nothing more.
#include "Pellix/Printable.h"

#include <gtest/gtest.h>

TEST(Printable, EscapesWhatIsNotPlainText) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"PLAIN.NAME 1", "PLAIN.NAME 1"},
        {"\x1b]0;X\x07", "\\x1b]0;X\\x07"},
        {"NEW\nLINE\r", "NEW\\x0aLINE\\x0d"},
        {std::string("NUL\0", 4), "NUL\\x00"},
        {"DEL\x7F", "DEL\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xC3\xA9 \xE2\x90\x80", "caf\xC3\xA9 \xE2\x90\x80"}, // valid UTF-8 stays
        {"\xFF\xC1", "\\xff\\xc1"},
        {"\xC3", "\\xc3"},                   // cut short
        {"\xC0\xAF", "\\xc0\\xaf"},          // overlong '/'
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"}, // a surrogate
        {"\xC2\x9B", "\\xc2\\x9b"},          // a C1 control
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Pellix::Printable(c.in), c.out);
    }
}
