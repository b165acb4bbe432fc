#ifndef PELLIX_PELLIX_PRINTABLE_H
#define PELLIX_PELLIX_PRINTABLE_H

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace Pellix {

// `text` as it may be shown on a terminal or put into a path or a mount option: valid UTF-8
// stays as it is, while control characters, DEL and bytes that are not valid UTF-8 are written
// as \xHH (and a backslash as \\), so that nothing read from a disk can act on the terminal or
// make a name that is not text.
std::string Printable(std::string_view text);

// The length of the valid UTF-8 sequence at `at` of `text` that stands for a printable character,
// or 0 when none does: a byte that is not valid UTF-8 there (overlong forms, surrogates and code
// points past U+10FFFF included), or a C1 control (U+0080-U+009F), which some terminals act on
// as they do on the 7-bit ones. Plain ASCII is not counted here either: 0 for a byte below 0x80.
size_t Utf8Length(std::string_view text, size_t at);

// What a library failure says to a user: its message without the names of the functions it
// passed through ("MappedFile::init: "), its punctuation single and its end unstopped, and, for
// a system error when `withReason`, the system's reason behind it: "unable to reserve the
// file's blocks on its disk (No space left on device)". Not yet made Printable.
std::string UserMessage(const std::exception& e, bool withReason = true);

} // namespace Pellix

#endif
