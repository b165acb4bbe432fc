#ifndef PELLIX_CONVERT_DOUBLEHIRESPICTURE_H
#define PELLIX_CONVERT_DOUBLEHIRESPICTURE_H

#include "Convert/Converter.h"

namespace Convert {

// A double hi-res screen (ProDOS $08 with an aux type below $4000, or a binary file loaded at
// $2000, of 16,384 bytes: the auxiliary memory's 8 KiB, then the main memory's) as a 560 × 192
// PNG. Each row is 80 bytes of 7 pixels, auxiliary and main memory in turn; in colour each run
// of four pixels from the row's start is one of the sixteen low-resolution colours, in black and
// white every lit pixel is white.
class DoubleHiResPicture : public Converter {
public:
    explicit DoubleHiResPicture(bool monochrome) : _monochrome(monochrome) {}

    const char* extension() const override { return "png"; }
    const char* mimeType() const override { return "image/png"; }
    const char* description() const override { return "double hi-res picture"; }
    bool takes(unsigned fileType, unsigned auxType, uint64_t size) const override;
    std::string convert(std::string_view bytes) const override;

    static constexpr uint64_t kScreenSize = 16384;

private:
    bool _monochrome;
};

} // namespace Convert

#endif
