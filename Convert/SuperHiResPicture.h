#ifndef PELLIX_CONVERT_SUPERHIRESPICTURE_H
#define PELLIX_CONVERT_SUPERHIRESPICTURE_H

#include "Convert/Converter.h"

namespace Convert {

// An Apple IIgs super hi-res screen as a PNG: ProDOS $C1 aux $0000 (the 32 KiB of screen memory
// as they are) or $C0 aux $0001 (the same packed by PackBytes). The screen is 200 rows of 160
// bytes, a control byte per row (640 mode, fill mode, palette number) and sixteen palettes of
// sixteen colours. A picture of 320-mode rows alone is 320 × 200; one with any 640-mode row is
// 640 × 200, its 320-mode rows' pixels doubled.
class SuperHiResPicture : public Converter {
public:
    // The one for packed pictures ($C0/$0001), or for the screen as it is ($C1/$0000).
    explicit SuperHiResPicture(bool packed) : _packed(packed) {}

    const char* extension() const override { return "png"; }
    const char* mimeType() const override { return "image/png"; }
    const char* description() const override { return "super hi-res picture"; }
    bool takes(unsigned fileType, unsigned auxType, uint64_t size) const override;
    std::string convert(std::string_view bytes) const override;

    // The screen memory's bytes as a picture.
    static std::string Picture(std::string_view screen);

    static constexpr size_t kScreenSize = 32768;

private:
    bool _packed;
};

} // namespace Convert

#endif
