#ifndef PELLIX_CONVERT_HIRESPICTURE_H
#define PELLIX_CONVERT_HIRESPICTURE_H

#include "Convert/Converter.h"

#include <cstdint>
#include <string_view>

namespace Convert {

// A hi-res screen (ProDOS $08 with an aux type below $4000, or a binary file of 8,184 to 8,192
// bytes loaded at $2000 or $4000, the two hi-res pages) as a 280 × 192 PNG. In colour, as a
// colour monitor shows it: two lit pixels side by side are white, a lit pixel alone is violet
// or green by its column (blue or orange when its byte's high bit is set), and an unlit pixel
// between two lit ones takes their colour; in black and white, every lit pixel is white.
class HiResPicture : public Converter {
public:
    explicit HiResPicture(bool monochrome) : _monochrome(monochrome) {}

    const char* extension() const override { return "png"; }
    const char* mimeType() const override { return "image/png"; }
    const char* description() const override { return "hi-res picture"; }
    bool takes(unsigned fileType, unsigned auxType, uint64_t size) const override;
    std::string convert(std::string_view bytes) const override;

    // Where in the 8 KiB screen the row `y` (0 to 191) starts: rows interleave by eights.
    static unsigned RowOffset(unsigned y);

    static constexpr uint64_t kScreenSize = 8192;
    // A picture saved without the last hole of the screen (BSAVE of $1FF8 bytes) is whole too.
    static constexpr uint64_t kShortestScreen = 8184;

private:
    bool _monochrome;
};

} // namespace Convert

#endif
