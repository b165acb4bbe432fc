#include "Convert/HiResPicture.h"

#include "Convert/AppleColors.h"
#include "Convert/DoubleHiResPicture.h"
#include "Convert/PngImage.h"
#include "Pellix/Exception.h"

#include <cerrno>

namespace Convert {

namespace {

constexpr unsigned kWidth = 280;
constexpr unsigned kHeight = 192;

// The colour a lone lit pixel shows (Apple IIe Technical Reference Manual, the hi-res colours
// by column and high bit).
Rgb lone(unsigned x, bool highBit) {
    if (x % 2 == 0)
        return AppleColors::LoRes(highBit ? AppleColors::kBlue : AppleColors::kViolet);
    return AppleColors::LoRes(highBit ? AppleColors::kOrange : AppleColors::kGreen);
}

} // namespace

bool HiResPicture::takes(unsigned fileType, unsigned auxType, uint64_t size) const {
    if (fileType == 0x08)
        return auxType < 0x4000 && size != DoubleHiResPicture::kScreenSize;
    return fileType == 0x06 && (auxType == 0x2000 || auxType == 0x4000) &&
           size >= kShortestScreen && size <= kScreenSize;
}

unsigned HiResPicture::RowOffset(unsigned y) {
    return (y % 8) * 0x400 + (y / 8 % 8) * 0x80 + (y / 64) * 0x28;
}

std::string HiResPicture::convert(std::string_view bytes) const {
    if (bytes.size() < kShortestScreen || bytes.size() > kScreenSize)
        throw Pellix::POSIXException("hi-res picture: " + std::to_string(bytes.size()) +
                                         " bytes; a screen is 8184 to 8192",
                                     EINVAL);
    PngImage image(kWidth, kHeight);
    const Rgb white = AppleColors::LoRes(15);
    for (unsigned y = 0; y < kHeight; ++y) {
        bool lit[kWidth];
        bool high[kWidth];
        const unsigned row = RowOffset(y);
        for (unsigned x = 0; x < kWidth; ++x) {
            // The last hole of the screen may be missing: a row never reaches it.
            const unsigned byte = static_cast<unsigned char>(bytes[row + x / 7]);
            lit[x] = (byte >> (x % 7)) & 1;
            high[x] = byte & 0x80;
        }
        for (unsigned x = 0; x < kWidth; ++x) {
            const bool left = x > 0 && lit[x - 1];
            const bool right = x + 1 < kWidth && lit[x + 1];
            if (_monochrome) {
                if (lit[x])
                    image.set(x, y, white);
            } else if (lit[x]) {
                image.set(x, y, left || right ? white : lone(x, high[x]));
            } else if (left && right) {
                image.set(x, y, lone(x - 1, high[x - 1]));
            }
        }
    }
    return image.encoded();
}

} // namespace Convert
