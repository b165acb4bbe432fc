#include "DOS/FileContent.h"

#include "Pellix/Exception.h"

#include <cerrno>

namespace DOS {

std::vector<uint8_t> FileContent::Encode(ContentKind kind, unsigned address,
                                         const std::string& content) {
    std::vector<uint8_t> raw;
    auto put16 = [&](uint64_t value) {
        raw.push_back(static_cast<uint8_t>(value & 0xFF));
        raw.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
    };
    switch (kind) {
    case ContentKind::Binary:
    case ContentKind::Basic:
        if (content.size() > kMaxHeaderLength)
            throw Pellix::POSIXException(
                "DOS: a B, A or I file holds at most 65,535 bytes (its length is two bytes)",
                EFBIG);
        raw.reserve(content.size() + 4);
        if (kind == ContentKind::Binary)
            put16(address);
        put16(content.size());
        raw.insert(raw.end(), content.begin(), content.end());
        return raw;
    case ContentKind::Text:
        raw.reserve(content.size());
        for (char c : content) {
            const uint8_t b = static_cast<uint8_t>(c);
            if (b == '\r' || b > 0x7F)
                throw Pellix::POSIXException(
                    "DOS: a text file holds LF line ends and 7-bit characters only", EINVAL);
            raw.push_back(b == 0 ? 0 : b == '\n' ? ('\r' | 0x80) : (b | 0x80));
        }
        if (!raw.empty() && raw.back() == 0)
            throw Pellix::POSIXException("DOS: a text file cannot end in a zero byte", EINVAL);
        return raw;
    case ContentKind::Raw:
        break;
    }
    return std::vector<uint8_t>(content.begin(), content.end());
}

} // namespace DOS
