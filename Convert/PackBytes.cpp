#include "Convert/PackBytes.h"

#include "Pellix/Exception.h"

#include <cerrno>

namespace Convert {

std::string PackBytes::Unpacked(std::string_view packed, size_t length) {
    // Each run starts with a flag byte (Apple IIgs Toolbox Reference, UnPackBytes): its low six
    // bits are a count n - 1, its high two what follows: 00 n bytes as they are, 01 one byte n
    // times, 10 four bytes n times, 11 one byte 4n times.
    std::string out;
    out.reserve(length);
    size_t at = 0;
    while (out.size() < length && at < packed.size()) {
        const unsigned flag = static_cast<unsigned char>(packed[at++]);
        const size_t count = (flag & 0x3F) + 1;
        const size_t taken = flag >> 6 == 0 ? count : flag >> 6 == 2 ? 4 : 1;
        if (packed.size() - at < taken)
            break;
        const std::string_view run = packed.substr(at, taken);
        at += taken;
        switch (flag >> 6) {
        case 0:
            out.append(run);
            break;
        case 1:
            out.append(count, run[0]);
            break;
        case 2:
            for (size_t i = 0; i < count; ++i)
                out.append(run);
            break;
        default:
            out.append(count * 4, run[0]);
            break;
        }
    }
    if (out.size() < length)
        throw Pellix::POSIXException("PackBytes: unpacks to " + std::to_string(out.size()) +
                                         " bytes of " + std::to_string(length),
                                     EINVAL);
    out.resize(length);
    return out;
}

} // namespace Convert
