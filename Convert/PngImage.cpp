#include "Convert/PngImage.h"

#include "Pellix/Exception.h"

#include <cerrno>
#include <cstring>
#include <png.h>

namespace Convert {

PngImage::PngImage(unsigned width, unsigned height)
    : _width(width), _height(height), _pixels(size_t(width) * height * 3) {}

void PngImage::set(unsigned x, unsigned y, Rgb colour) {
    uint8_t* p = &_pixels[(size_t(y) * _width + x) * 3];
    p[0] = colour.red;
    p[1] = colour.green;
    p[2] = colour.blue;
}

Rgb PngImage::at(unsigned x, unsigned y) const {
    const uint8_t* p = &_pixels[(size_t(y) * _width + x) * 3];
    return {p[0], p[1], p[2]};
}

std::string PngImage::encoded() const {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = _width;
    image.height = _height;
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t length = 0;
    // The first call measures, the second writes.
    if (!png_image_write_to_memory(&image, nullptr, &length, 0, _pixels.data(), 0, nullptr))
        throw Pellix::POSIXException(std::string("PNG: ") + image.message, EIO);
    std::string out(length, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &length, 0, _pixels.data(), 0, nullptr))
        throw Pellix::POSIXException(std::string("PNG: ") + image.message, EIO);
    out.resize(length);
    return out;
}

PngImage PngImage::Decoded(const std::string& png) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return PngImage(0, 0);
    image.format = PNG_FORMAT_RGB;
    PngImage decoded(image.width, image.height);
    if (!png_image_finish_read(&image, nullptr, decoded._pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return PngImage(0, 0);
    }
    return decoded;
}

} // namespace Convert
