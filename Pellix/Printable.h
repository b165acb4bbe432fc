#ifndef PELLIX_PELLIX_PRINTABLE_H
#define PELLIX_PELLIX_PRINTABLE_H

#include <string>
#include <string_view>

namespace Pellix {

// `text` as it may be shown on a terminal or put into a path or a mount option: valid UTF-8
// stays as it is, while control characters, DEL and bytes that are not valid UTF-8 are written
// as \xHH (and a backslash as \\), so that nothing read from a disk can act on the terminal or
// make a name that is not text.
std::string Printable(std::string_view text);

} // namespace Pellix

#endif
