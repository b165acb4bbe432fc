#ifndef PELLIX_CONVERT_PACKBYTES_H
#define PELLIX_CONVERT_PACKBYTES_H

#include <string>
#include <string_view>

namespace Convert {

// The IIgs toolbox's PackBytes compression, undone.
class PackBytes {
public:
    // The first `length` bytes that `packed` unpacks to; a Pellix::POSIXException (EINVAL)
    // when it unpacks to fewer.
    static std::string Unpacked(std::string_view packed, size_t length);
};

} // namespace Convert

#endif
