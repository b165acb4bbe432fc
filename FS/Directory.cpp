#include "FS/Directory.h"

#include "Pellix/Printable.h"

#include <cstdio>

namespace FS {

namespace {

// Only ASCII letters change, whatever the locale, so the bytes of a UTF-8 sequence stay intact.
std::string folded(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The UTF-8 form of U+2400 + `offset` (the control pictures).
void appendControlPicture(std::string& out, unsigned offset) {
    // U+2400 is E2 90 80 in UTF-8, so only the last byte varies: 0x0D gives E2 90 8D.
    out += '\xE2';
    out += '\x90';
    out += static_cast<char>(0x80 + offset);
}

} // namespace

std::string Directory::ShownName(std::string_view stored) {
    if (stored.empty() || stored == "." || stored == "..")
        return std::string();
    std::string out;
    out.reserve(stored.size());
    for (size_t i = 0; i < stored.size();) {
        const unsigned char byte = static_cast<unsigned char>(stored[i]);
        if (byte >= 0x80) {
            if (const size_t length = Pellix::Utf8Length(stored, i)) {
                out.append(stored.substr(i, length));
                i += length;
            } else {
                char escaped[5];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
                out += escaped;
                ++i;
            }
            continue;
        }
        if (byte == '/')
            out += '_';
        else if (byte < 0x20)
            appendControlPicture(out, byte);
        else if (byte == 0x7F)
            appendControlPicture(out, 0x21);
        else
            out += static_cast<char>(byte);
        ++i;
    }
    return out;
}

Directory::Directory(const std::vector<Stored>& stored) {
    _entries.reserve(stored.size());
    _exact.reserve(stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
        const std::string shown = ShownName(stored[i].name);
        if (shown.empty())
            continue;
        std::string name = shown;
        // Stored names A, A, A~2 are listed as A, A~2, A~2~2: a made-up name counts as taken too.
        for (unsigned n = 2; _exact.count(name); ++n)
            name = shown + "~" + std::to_string(n);
        // Falls behind i once a name has been left out.
        const size_t index = _entries.size();
        _exact.emplace(name, index);
        _folded.emplace(folded(name), index); // keeps the first of a letter-case group
        _entries.push_back(
            {std::move(name), stored[i].name, stored[i].id, stored[i].kind, i, stored[i].types});
    }
}

// The pointer leads into _entries, so it is good only while this Directory lives.
const DirectoryEntry* Directory::find(std::string_view name) const {
    auto exact = _exact.find(std::string(name));
    if (exact != _exact.end())
        return &_entries[exact->second];
    auto other = _folded.find(folded(name));
    return other == _folded.end() ? nullptr : &_entries[other->second];
}

} // namespace FS
