#include "Convert/IntegerLister.h"

#include "Convert/TextDecoder.h"
#include "Pellix/Exception.h"

#include <cerrno>
#include <cstdio>

namespace Convert {

namespace {

// What Integer BASIC's LIST prints for each token $00 to $7F, spaces included: the ROM's
// syntax tables give one keyword several tokens, one per place it can stand (the list is the
// one public descriptions of the Integer BASIC program format give, from the ROM). $01 ends a
// line; $28 and $29 open and close a string, $5D starts a remark; a byte of $80 or above is a
// character with its high bit set, and $B0-$B9 where a value can start is a number, its value
// in the two bytes after it.
constexpr const char* kTokens[128] = {
    "HIMEM:", "",       "_",        ":",      "LOAD ",  "SAVE ",  "CON ",   "RUN ",  // $00
    "RUN ",   "DEL ",   ",",        "NEW ",   "CLR ",   "AUTO ",  ",",      "MAN ",  // $08
    "HIMEM:", "LOMEM:", "+",        "-",      "*",      "/",      "=",      "#",     // $10
    ">=",     ">",      "<=",       "<>",     "<",      " AND ",  " OR ",   " MOD ", // $18
    "^",      "+",      "(",        ",",      " THEN ", " THEN ", ",",      ",",     // $20
    "\"",     "\"",     "(",        "!",      "!",      "(",      "PEEK",   "RND",   // $28
    "SGN",    "ABS",    "PDL",      "RNDX",   "(",      "+",      "-",      "NOT ",  // $30
    "(",      "=",      "#",        "LEN(",   "ASC(",   "SCRN(",  ",",      "(",     // $38
    "$",      "$",      "(",        ",",      ",",      ";",      ";",      ";",     // $40
    ",",      ",",      ",",        "TEXT",   "GR",     "CALL ",  "DIM ",   "DIM ",  // $48
    "TAB ",   "END",    "INPUT ",   "INPUT ", "INPUT ", "FOR ",   "=",      " TO ",  // $50
    " STEP ", "NEXT ",  ",",        "RETURN", "GOSUB ", "REM ",   "LET ",   "GOTO ", // $58
    "IF ",    "PRINT ", "PRINT ",   "PRINT",  "POKE ",  ",",      "COLOR=", "PLOT ", // $60
    ",",      "HLIN ",  ",",        " AT ",   "VLIN ",  ",",      " AT ",   "VTAB ", // $68
    "=",      "=",      ")",        ")",      "LIST ",  ",",      "LIST ",  "POP ",  // $70
    "NODSP ", "DSP ",   "NOTRACE ", "DSP ",   "DSP ",   "TRACE ", "PR#",    "IN#",   // $78
};
constexpr unsigned kEndOfLine = 0x01;
constexpr unsigned kOpenQuote = 0x28;
constexpr unsigned kCloseQuote = 0x29;
constexpr unsigned kRemark = 0x5D;

[[noreturn]] void damaged(const std::string& why) {
    throw Pellix::POSIXException("Integer BASIC program: " + why, EINVAL);
}

bool nameCharacter(unsigned c) {
    return (c >= 0xC1 && c <= 0xDA) || (c >= 0xB0 && c <= 0xB9);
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
        std::snprintf(prefix, sizeof prefix, "%5u ", number);
        out += prefix;
        bool inName = false;
        for (size_t i = at + 3; i < end; ++i) {
            const unsigned c = static_cast<unsigned char>(bytes[i]);
            if (c == kOpenQuote) {
                out += '"';
                while (++i < end && static_cast<unsigned char>(bytes[i]) != kCloseQuote)
                    TextDecoder::AppendVisible(out, static_cast<unsigned char>(bytes[i]) & 0x7F);
                if (i < end)
                    out += '"';
                inName = false;
            } else if (c == kRemark) {
                out += kTokens[c];
                while (++i < end)
                    TextDecoder::AppendVisible(out, static_cast<unsigned char>(bytes[i]) & 0x7F);
            } else if (c >= 0xB0 && c <= 0xB9 && !inName) {
                if (end - i < 3)
                    damaged("line " + std::to_string(number) + " ends inside a number");
                out += std::to_string(static_cast<unsigned char>(bytes[i + 1]) |
                                      static_cast<unsigned char>(bytes[i + 2]) << 8);
                i += 2;
            } else if (c >= 0x80) {
                TextDecoder::AppendVisible(out, static_cast<unsigned char>(c & 0x7F));
                inName = nameCharacter(c) && (inName || c >= 0xC1);
            } else {
                out += kTokens[c];
                inName = false;
            }
        }
        out += '\n';
        at = end + 1;
    }
    return out;
}

} // namespace Convert
