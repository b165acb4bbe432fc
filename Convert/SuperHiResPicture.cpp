#include "Convert/SuperHiResPicture.h"

#include "Convert/AppleColors.h"
#include "Convert/PackBytes.h"
#include "Convert/PngImage.h"
#include "Pellix/Exception.h"

#include <cerrno>

namespace Convert {

namespace {

// The screen's layout (Apple IIgs Hardware Reference, super hi-res graphics): pixels from $0000,
// the row control bytes from $7D00, the palettes from $7E00, two bytes a colour ($0RGB, low
// byte first).
constexpr unsigned kRows = 200;
constexpr unsigned kRowBytes = 160;
constexpr size_t kControls = 0x7D00;
constexpr size_t kPalettes = 0x7E00;
constexpr unsigned k640Mode = 0x80;
constexpr unsigned kFillMode = 0x20;

} // namespace

bool SuperHiResPicture::takes(unsigned fileType, unsigned auxType, uint64_t) const {
    return _packed ? fileType == 0xC0 && auxType == 0x0001 : fileType == 0xC1 && auxType == 0x0000;
}

std::string SuperHiResPicture::convert(std::string_view bytes) const {
    if (!_packed) {
        if (bytes.size() != kScreenSize)
            throw Pellix::POSIXException("super hi-res picture: " + std::to_string(bytes.size()) +
                                             " bytes; a screen is 32768",
                                         EINVAL);
        return Picture(bytes);
    }
    try {
        return Picture(PackBytes::Unpacked(bytes, kScreenSize));
    } catch (const Pellix::POSIXException& e) {
        throw Pellix::POSIXException(
            std::string("super hi-res picture: truncated (") + e.what() + ")", EINVAL);
    }
}

std::string SuperHiResPicture::Picture(std::string_view screen) {
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(screen[at]); };
    bool wide = false;
    for (unsigned y = 0; y < kRows; ++y)
        wide = wide || (byte(kControls + y) & k640Mode);
    PngImage image(wide ? 640 : 320, kRows);
    for (unsigned y = 0; y < kRows; ++y) {
        const unsigned control = byte(kControls + y);
        const size_t palette = kPalettes + (control & 0xF) * 32;
        const auto colour = [&](unsigned index) {
            return AppleColors::FromIIgs(byte(palette + index * 2) | byte(palette + index * 2 + 1)
                                                                         << 8);
        };
        const size_t row = size_t(y) * kRowBytes;
        if (control & k640Mode) {
            // Four pixels a byte, from the high bits; each of the four places in a byte picks
            // from its own four colours: 8-11, 12-15, 0-3, 4-7.
            for (unsigned x = 0; x < 640; ++x) {
                const unsigned place = x % 4;
                const unsigned value = (byte(row + x / 4) >> (6 - 2 * place)) & 3;
                image.set(x, y, colour(((place + 2) % 4) * 4 + value));
            }
            continue;
        }
        unsigned last = 0;
        for (unsigned x = 0; x < 320; ++x) {
            unsigned index = (byte(row + x / 2) >> (x % 2 ? 0 : 4)) & 0xF;
            // Fill mode: colour 0 repeats the pixel before it.
            if ((control & kFillMode) && index == 0)
                index = last;
            last = index;
            for (unsigned d = 0; d < (wide ? 2u : 1u); ++d)
                image.set(wide ? 2 * x + d : x, y, colour(index));
        }
    }
    return image.encoded();
}

} // namespace Convert
