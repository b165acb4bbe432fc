#ifndef PELLIX_CONVERT_APPLECOLORS_H
#define PELLIX_CONVERT_APPLECOLORS_H

#include "Convert/PngImage.h"

namespace Convert {

// The colours of the Apple II's video, as data.
struct AppleColors {
    // The sixteen low-resolution colours by number (0 black, 1 magenta, ... 15 white), which
    // double hi-res shows too.
    static Rgb LoRes(unsigned index);
    // A colour of the IIgs, 4 bits each of red, green and blue as $0RGB.
    static Rgb FromIIgs(unsigned rgb4);

    // The four hi-res colours besides black and white, by the low-resolution colour each one
    // is.
    static constexpr unsigned kViolet = 3;
    static constexpr unsigned kBlue = 6;
    static constexpr unsigned kOrange = 9;
    static constexpr unsigned kGreen = 12;
};

} // namespace Convert

#endif
