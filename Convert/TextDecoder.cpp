#include "Convert/TextDecoder.h"

namespace Convert {

bool TextDecoder::takes(unsigned fileType, unsigned, uint64_t) const {
    return fileType == 0x04;
}

void TextDecoder::AppendVisible(std::string& out, unsigned char c) {
    if ((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t') {
        out += static_cast<char>(c);
        return;
    }
    // U+2400 + c (DEL: U+2421) in UTF-8: E2 90 80+c, or E2 90 A1.
    const unsigned picture = c == 0x7F ? 0x21 : c;
    out += '\xE2';
    out += '\x90';
    out += static_cast<char>(0x80 | picture);
}

std::string TextDecoder::convert(std::string_view bytes) const {
    std::string out;
    out.reserve(bytes.size());
    for (char byte : bytes) {
        const unsigned char c = static_cast<unsigned char>(byte) & 0x7F;
        AppendVisible(out, c == '\r' ? '\n' : c);
    }
    return out;
}

} // namespace Convert
