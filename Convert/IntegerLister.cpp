#include "Convert/IntegerLister.h"

#include "Convert/TextDecoder.h"
#include "Pellix/Exception.h"

#include <cerrno>
#include <cstdio>

namespace Convert {

namespace {

// The names Integer BASIC's LIST prints for the tokens $00 to $7F, as it reads them from the
// ROM's syntax table (which gives one keyword several tokens, one for each place it can stand).
// $01 ends a line; $28 opens a string and $5D starts a remark, whose characters follow until
// the next token; a byte of $C0 or above starts a name, $80 to $BF where a token could stand a
// number, its value in the two bytes after it.
constexpr const char* kTokens[128] = {
    "",       "",       "_",       ":",      "LOAD",  "SAVE",  "CON",    "RUN",  // $00
    "RUN",    "DEL",    ",",       "NEW",    "CLR",   "AUTO",  ",",      "MAN",  // $08
    "HIMEM:", "LOMEM:", "+",       "-",      "*",     "/",     "=",      "#",    // $10
    ">=",     ">",      "<=",      "<>",     "<",     "AND",   "OR",     "MOD",  // $18
    "^",      "+",      "(",       ",",      "THEN",  "THEN",  ",",      ",",    // $20
    "\"",     "\"",     "(",       "!",      "!",     "(",     "PEEK",   "RND",  // $28
    "SGN",    "ABS",    "PDL",     "RNDX",   "(",     "+",     "-",      "NOT",  // $30
    "(",      "=",      "#",       "LEN(",   "ASC(",  "SCRN(", ",",      "(",    // $38
    "$",      "$",      "(",       ",",      ",",     ";",     ";",      ";",    // $40
    ",",      ",",      ",",       "TEXT",   "GR",    "CALL",  "DIM",    "DIM",  // $48
    "TAB",    "END",    "INPUT",   "INPUT",  "INPUT", "FOR",   "=",      "TO",   // $50
    "STEP",   "NEXT",   ",",       "RETURN", "GOSUB", "REM",   "LET",    "GOTO", // $58
    "IF",     "PRINT",  "PRINT",   "PRINT",  "POKE",  ",",     "COLOR=", "PLOT", // $60
    ",",      "HLIN",   ",",       "AT",     "VLIN",  ",",     "AT",     "VTAB", // $68
    "=",      "=",      ")",       ")",      "LIST",  ",",     "LIST",   "POP",  // $70
    "NODSP",  "NODSP",  "NOTRACE", "DSP",    "DSP",   "TRACE", "PR#",    "IN#",  // $78
};
constexpr unsigned kEndOfLine = 0x01;
constexpr unsigned kOpenQuote = 0x28;
constexpr unsigned kRemark = 0x5D;

[[noreturn]] void damaged(const std::string& why) {
    throw Pellix::POSIXException("Integer BASIC program: " + why, EINVAL);
}

// What LIST puts a space beside: a keyword that starts or ends with one of '@' to '_' (the
// letters, mostly) is spaced from what comes before or after it.
bool spaced(char c) {
    return c >= '@' && c <= '_';
}

} // namespace

bool IntegerLister::takes(unsigned fileType, unsigned, uint64_t) const {
    return fileType == 0xFA;
}

std::string IntegerLister::convert(std::string_view bytes) const {
    std::string out;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t length = static_cast<unsigned char>(bytes[at]);
        const bool whole = length >= 4 && length <= bytes.size() - at;
        const size_t end = at + length - 1;
        if (!whole || static_cast<unsigned char>(bytes[end]) != kEndOfLine) {
            // Some programs carry machine code after their lines, loaded with them: the
            // listing is of the lines. A file that does not even start with one is no program.
            if (at > 0)
                return out;
            damaged(whole ? "the first line does not end where its length says"
                          : "the first line has a length of " + std::to_string(length) +
                                " bytes, " + std::to_string(bytes.size()) + " in the file");
        }
        const unsigned number = static_cast<unsigned char>(bytes[at + 1]) |
                                static_cast<unsigned char>(bytes[at + 2]) << 8;
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%5u", number);
        out += prefix;
        // As LIST does it: a space before a keyword that starts with a letter unless one was
        // just printed, a space after one that ends with one, a space before a name that
        // starts the line.
        bool lineStart = true, space = false;
        for (size_t i = at + 3; i < end; ++i) {
            const unsigned c = static_cast<unsigned char>(bytes[i]);
            if (c >= 0x80 && c < 0xC0) {
                if (end - i < 3)
                    damaged("line " + std::to_string(number) + " ends inside a number");
                out += std::to_string(static_cast<unsigned char>(bytes[i + 1]) |
                                      static_cast<unsigned char>(bytes[i + 2]) << 8);
                i += 2;
                // LIST keeps the marker shifted left as what it printed last: $80 leaves
                // nothing, as at the line's start.
                lineStart = c == 0x80;
                space = false;
                continue;
            }
            if (c >= 0xC0) {
                if (lineStart)
                    out += ' ';
                for (; i < end && static_cast<unsigned char>(bytes[i]) >= 0x80; ++i)
                    TextDecoder::AppendVisible(out, static_cast<unsigned char>(bytes[i]) & 0x7F);
                --i;
                lineStart = space = false;
                continue;
            }
            const std::string_view name = kTokens[c];
            if (!name.empty() && spaced(name.front()) && !space)
                out += ' ';
            out += name;
            space = !name.empty() && spaced(name.back());
            if (space)
                out += ' ';
            lineStart = false;
            // A string's or a remark's characters, as they are, up to the next token.
            if (c == kOpenQuote || c == kRemark) {
                for (; i + 1 < end && static_cast<unsigned char>(bytes[i + 1]) >= 0x80; ++i)
                    TextDecoder::AppendVisible(out,
                                               static_cast<unsigned char>(bytes[i + 1]) & 0x7F);
                space = false;
            }
        }
        out += '\n';
        at = end + 1;
    }
    return out;
}

} // namespace Convert
