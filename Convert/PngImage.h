#ifndef PELLIX_CONVERT_PNGIMAGE_H
#define PELLIX_CONVERT_PNGIMAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace Convert {

// A colour as 8-bit red, green and blue.
struct Rgb {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    bool operator==(const Rgb&) const = default;
};

// A picture of RGB pixels, row by row, written out as a PNG file through libpng.
class PngImage {
public:
    PngImage(unsigned width, unsigned height);

    unsigned width() const { return _width; }
    unsigned height() const { return _height; }
    void set(unsigned x, unsigned y, Rgb colour);
    Rgb at(unsigned x, unsigned y) const;

    // The PNG file's bytes.
    std::string encoded() const;
    // The pixels of a PNG file, or an empty image when libpng cannot read it (for checks).
    static PngImage Decoded(const std::string& png);

private:
    unsigned _width;
    unsigned _height;
    std::vector<uint8_t> _pixels; // 3 bytes a pixel
};

} // namespace Convert

#endif
