#include "Convert/ApplesoftLister.h"

#include "Convert/TextDecoder.h"
#include "Pellix/Exception.h"

#include <cerrno>

namespace Convert {

namespace {

// The token names for $80 to $EA, as the Applesoft ROM's name table holds them (at $D0D0 in
// the ROM; the list is also in the Applesoft II BASIC Programming Reference Manual's appendix
// of reserved words). A byte above $EA names no token.
constexpr const char* kTokens[] = {
    "END",    "FOR",    "NEXT",    "DATA",   "INPUT",   "DEL",    "DIM",     "READ",   // $80
    "GR",     "TEXT",   "PR#",     "IN#",    "CALL",    "PLOT",   "HLIN",    "VLIN",   // $88
    "HGR2",   "HGR",    "HCOLOR=", "HPLOT",  "DRAW",    "XDRAW",  "HTAB",    "HOME",   // $90
    "ROT=",   "SCALE=", "SHLOAD",  "TRACE",  "NOTRACE", "NORMAL", "INVERSE", "FLASH",  // $98
    "COLOR=", "POP",    "VTAB",    "HIMEM:", "LOMEM:",  "ONERR",  "RESUME",  "RECALL", // $A0
    "STORE",  "SPEED=", "LET",     "GOTO",   "RUN",     "IF",     "RESTORE", "&",      // $A8
    "GOSUB",  "RETURN", "REM",     "STOP",   "ON",      "WAIT",   "LOAD",    "SAVE",   // $B0
    "DEF",    "POKE",   "PRINT",   "CONT",   "LIST",    "CLEAR",  "GET",     "NEW",    // $B8
    "TAB(",   "TO",     "FN",      "SPC(",   "THEN",    "AT",     "NOT",     "STEP",   // $C0
    "+",      "-",      "*",       "/",      "^",       "AND",    "OR",      ">",      // $C8
    "=",      "<",      "SGN",     "INT",    "ABS",     "USR",    "FRE",     "SCRN(",  // $D0
    "PDL",    "POS",    "SQR",     "RND",    "LOG",     "EXP",    "COS",     "SIN",    // $D8
    "TAN",    "ATN",    "PEEK",    "LEN",    "STR$",    "VAL",    "ASC",     "CHR$",   // $E0
    "LEFT$",  "RIGHT$", "MID$",                                                        // $E8
};
constexpr unsigned kFirstToken = 0x80;
constexpr unsigned kTokenCount = sizeof kTokens / sizeof kTokens[0];
static_assert(kTokenCount == 0xEB - kFirstToken);

[[noreturn]] void damaged(const std::string& why) {
    throw Pellix::POSIXException("Applesoft program: " + why, EINVAL);
}

unsigned word(std::string_view bytes, size_t at) {
    return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}

} // namespace

bool ApplesoftLister::takes(unsigned fileType, unsigned, uint64_t) const {
    return fileType == 0xFC;
}

std::string ApplesoftLister::convert(std::string_view bytes) const {
    std::string out;
    // The address the program was saved from is not in the file: the first link tells it, as
    // the address of the second line.
    uint64_t base = 0;
    size_t at = 0;
    bool first = true;
    while (bytes.size() - at >= 2) {
        const unsigned link = word(bytes, at);
        if (link >> 8 == 0)
            return out;
        if (bytes.size() - at < 4)
            damaged("truncated in the line after " + std::to_string(at) + " bytes");
        const unsigned number = word(bytes, at + 2);
        const size_t end = bytes.find('\0', at + 4);
        if (end == std::string_view::npos)
            damaged("line " + std::to_string(number) + " has no end");
        const size_t next = end + 1;
        // A link that does not lead past its own line would send LIST round in a loop.
        if (link < base + next)
            damaged("the link of line " + std::to_string(number) + " points backwards");
        if (first)
            base = link - next;
        first = false;
        out += std::to_string(number);
        out += ' ';
        for (size_t i = at + 4; i < end; ++i) {
            const unsigned c = static_cast<unsigned char>(bytes[i]);
            if (c < kFirstToken) {
                TextDecoder::AppendVisible(out, static_cast<unsigned char>(c));
            } else if (c - kFirstToken < kTokenCount) {
                out += ' ';
                out += kTokens[c - kFirstToken];
                out += ' ';
            } else {
                out += "\xEF\xBF\xBD"; // U+FFFD: a byte that names no token
            }
        }
        out += '\n';
        at = next;
    }
    // A program saved without its closing zero link ends where the file does.
    return out;
}

} // namespace Convert
