#include "Convert/AppleColors.h"

namespace Convert {

namespace {

// The sixteen colours as the IIgs shows the low-resolution and double hi-res modes, in its
// 12-bit $0RGB form: the master colour values of Apple IIgs Technical Note #63.
constexpr unsigned kLoRes[16] = {
    0x000, // black
    0xD03, // magenta (deep red)
    0x009, // dark blue
    0xD2D, // purple (hi-res violet)
    0x072, // dark green
    0x555, // grey
    0x22F, // medium blue (hi-res blue)
    0x6AF, // light blue
    0x850, // brown
    0xF60, // orange (hi-res orange)
    0xAAA, // grey
    0xF98, // pink
    0x1D0, // light green (hi-res green)
    0xFF0, // yellow
    0x4F9, // aquamarine
    0xFFF, // white
};

} // namespace

Rgb AppleColors::FromIIgs(unsigned rgb4) {
    const auto wide = [](unsigned nibble) { return static_cast<uint8_t>((nibble & 0xF) * 0x11); };
    return {wide(rgb4 >> 8), wide(rgb4 >> 4), wide(rgb4)};
}

Rgb AppleColors::LoRes(unsigned index) {
    return FromIIgs(kLoRes[index & 0xF]);
}

} // namespace Convert
