/*
 * Splits a host name at its last '#' into a base name, the types and a fork mark.
 */
#include "FS/NapsName.h"

namespace FS {

int NapsName::HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// FOO#062000r gives base FOO, file type 0x06, aux type 0x2000 and the fork mark. The base is a
// view into the caller's characters, which must outlive the result.
std::optional<NapsName> NapsName::Parse(std::string_view name) {
    const size_t hash = name.rfind('#');
    if (hash == std::string_view::npos)
        return std::nullopt;
    std::string_view suffix = name.substr(hash + 1);
    NapsName parsed;
    // 'r' is no hex digit, so the mark cannot be mistaken for part of the types.
    if (suffix.size() == 7 && (suffix[6] == 'r' || suffix[6] == 'R')) {
        parsed.resourceFork = true;
        suffix.remove_suffix(1);
    }
    if (suffix.size() != 6)
        return std::nullopt;
    unsigned value = 0;
    for (char c : suffix) {
        const int digit = HexDigit(c);
        if (digit < 0)
            return std::nullopt;
        value = value << 4 | static_cast<unsigned>(digit);
    }
    parsed.base = name.substr(0, hash);
    parsed.fileType = value >> 16;
    parsed.auxType = value & 0xFFFF;
    return parsed;
}

} // namespace FS
