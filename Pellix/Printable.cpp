#include "Pellix/Printable.h"

#include "Pellix/Exception.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <regex>

namespace Pellix {

size_t Utf8Length(std::string_view text, size_t at) {
    if (at >= text.size())
        return 0;
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length;
    unsigned codePoint;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        codePoint = codePoint << 6 | (byte(at + i) & 0x3F);
    }
    if ((length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000) ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF)
        return 0;
    // C1 controls (U+0080-U+009F) act on some terminals as the 7-bit ones do.
    if (codePoint < 0xA0)
        return 0;
    return length;
}

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
            ++i;
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (size_t length = c >= 0x80 ? Utf8Length(text, i) : 0) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
            ++i;
        }
    }
    return out;
}

std::string UserMessage(const std::exception& e, bool withReason) {
    static const std::regex kInternal("[A-Za-z_][A-Za-z0-9_]*::[A-Za-z_~][A-Za-z0-9_]*: ");
    std::string s = std::regex_replace(std::string(e.what()), kInternal, "");
    for (size_t at; (at = s.find(".:")) != std::string::npos;)
        s.erase(at, 1);
    while (!s.empty() && (s.back() == '.' || s.back() == ' '))
        s.pop_back();
    // A sentence's capital goes, a name's ("ProDOS", "DOS") stays.
    const size_t word = std::min(s.find(' '), s.size());
    bool sentence = word > 1 && std::isupper(static_cast<unsigned char>(s[0]));
    for (size_t i = 1; i < word && sentence; ++i)
        sentence = std::islower(static_cast<unsigned char>(s[i])) != 0;
    if (sentence)
        s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    if (auto* posix = dynamic_cast<const POSIXException*>(&e);
        withReason && posix && posix->error()) {
        const std::string reason = std::strerror(posix->error());
        if (s.find(reason) == std::string::npos)
            s += s.empty() ? reason : " (" + reason + ")";
    }
    return s;
}

} // namespace Pellix
