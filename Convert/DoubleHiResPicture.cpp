#include "Convert/DoubleHiResPicture.h"

#include "Convert/AppleColors.h"
#include "Convert/HiResPicture.h"
#include "Convert/PngImage.h"
#include "Pellix/Exception.h"

#include <cerrno>

namespace Convert {

namespace {

constexpr unsigned kWidth = 560;
constexpr unsigned kHeight = 192;
constexpr size_t kPage = 8192;

} // namespace

bool DoubleHiResPicture::takes(unsigned fileType, unsigned auxType, uint64_t size) const {
    if (size != kScreenSize)
        return false;
    return (fileType == 0x08 && auxType < 0x4000) || (fileType == 0x06 && auxType == 0x2000);
}

std::string DoubleHiResPicture::convert(std::string_view bytes) const {
    if (bytes.size() != kScreenSize)
        throw Pellix::POSIXException("double hi-res picture: " + std::to_string(bytes.size()) +
                                         " bytes; a screen is 16384",
                                     EINVAL);
    PngImage image(kWidth, kHeight);
    for (unsigned y = 0; y < kHeight; ++y) {
        bool lit[kWidth];
        const unsigned row = HiResPicture::RowOffset(y);
        for (unsigned x = 0; x < kWidth; ++x) {
            const unsigned column = x / 7;
            const size_t at = (column % 2 ? kPage : 0) + row + column / 2;
            lit[x] = (static_cast<unsigned char>(bytes[at]) >> (x % 7)) & 1;
        }
        for (unsigned x = 0; x < kWidth; x += 4) {
            // The colour number of four pixels, by the Apple IIe Technical Reference Manual's
            // table of double hi-res colours: the first pixel of a run weighs 2, the second 4,
            // the third 8, the fourth 1.
            unsigned colour = 0;
            for (unsigned p = 0; p < 4; ++p)
                colour |= unsigned(lit[x + p]) << ((p + 1) % 4);
            for (unsigned p = 0; p < 4; ++p)
                if (!_monochrome)
                    image.set(x + p, y, AppleColors::LoRes(colour));
                else if (lit[x + p])
                    image.set(x + p, y, AppleColors::LoRes(15));
        }
    }
    return image.encoded();
}

} // namespace Convert
