// Arbitrary bytes as a file of each type the converted view converts (the first byte picks the
// type). A conversion either fails with EINVAL, saying why, or gives a listing of valid UTF-8
// without CR, or a PNG that libpng reads back at the picture's size.

#include "Convert/Converters.h"
#include "Convert/PngImage.h"
#include "Pellix/Exception.h"
#include "support/Check.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

struct Kind {
    unsigned fileType, auxType;
};
constexpr Kind kKinds[] = {{0xFC, 0x0801}, {0xFA, 0}, {0x04, 0}, {0x08, 0},
                           {0x06, 0x2000}, {0xC1, 0}, {0xC0, 1}};

bool validUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = s[i];
        const size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 0;
        if (length == 0 || s.size() - i < length)
            return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2)
                return false;
        i += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    static const Convert::Converters colour({false}), mono({true});
    const Kind& kind = kKinds[data[0] % std::size(kKinds)];
    const Convert::Converters& converters = data[0] & 0x80 ? mono : colour;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    // Pictures are taken by their length: pad a short input out to the nearest picture, and a
    // hi-res one only to its shortest, whose last row ends at the file's last byte.
    std::string file = bytes;
    if (kind.fileType == 0x08 || kind.fileType == 0x06)
        file.resize(bytes.size() <= 8192 ? std::max<size_t>(bytes.size(), 8184) : 16384, '\0');
    if (kind.fileType == 0xC1)
        file.resize(32768, '\0');
    const Convert::Converter* converter = converters.find(kind.fileType, kind.auxType, file.size());
    FUZZ_CHECK(converter);
    std::string out;
    try {
        out = converter->convert(file);
    } catch (const Pellix::POSIXException& e) {
        FUZZ_CHECK(e.error() == EINVAL);
        FUZZ_CHECK(*e.what() != '\0');
        return 0;
    }
    if (std::string(converter->mimeType()) == "image/png") {
        const Convert::PngImage image = Convert::PngImage::Decoded(out);
        FUZZ_CHECK(image.width() == 280 || image.width() == 320 || image.width() == 560 ||
                   image.width() == 640);
        FUZZ_CHECK(image.height() == 192 || image.height() == 200);
    } else {
        FUZZ_CHECK(validUtf8(out));
        FUZZ_CHECK(out.find('\r') == std::string::npos);
    }
    return 0;
}
