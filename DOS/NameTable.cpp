/*
 * Gives each catalog file a unique name fit for a path and finds files by that name. The
 * constructor first collects all displayed names, then assigns suffixes, because a suffix must
 * also avoid names that come later in the catalog. Both maps lead from a name to the file's index.
 */
#include "DOS/NameTable.h"

#include <unordered_set>

namespace DOS {

std::string NameTable::Display(std::string_view name) {
    std::string shown;
    shown.reserve(name.size());
    for (char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
            // U+2400 + byte: E2 90 80 + byte.
            shown.push_back(static_cast<char>(0xE2));
            shown.push_back(static_cast<char>(0x90));
            shown.push_back(static_cast<char>(0x80 + byte));
        } else if (c == '/') {
            shown.push_back('_');
        } else {
            shown.push_back(c);
        }
    }
    return shown;
}

std::string NameTable::Fold(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        // Only ASCII letters change, so the UTF-8 bytes that Display writes stay intact.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

NameTable::NameTable(const std::vector<std::string>& names) {
    std::vector<std::string> bases;
    bases.reserve(names.size());
    std::unordered_set<std::string> taken;
    for (const std::string& name : names) {
        bases.push_back(Display(name));
        taken.insert(bases.back());
    }
    std::unordered_set<std::string> used;
    _shown.reserve(names.size());
    for (const std::string& base : bases) {
        std::string shown;
        if (!base.empty() && base != "." && base != "..") {
            shown = base;
            // For the names A, A and A~2, the second file skips A~2, which the third shows as its
            // own, and becomes A~3.
            if (used.count(shown)) {
                // A suffixed name some other file shows as its own is not free either.
                for (unsigned k = 2;; ++k) {
                    shown = base + "~" + std::to_string(k);
                    if (!used.count(shown) && !taken.count(shown))
                        break;
                }
            }
            used.insert(shown);
            _exact.emplace(shown, _shown.size());
            // emplace keeps an existing key, so the first file in catalog order wins among names
            // that differ only in case.
            _folded.emplace(Fold(shown), _shown.size());
        }
        // Pushed even when empty, so positions in _shown match the catalog's file indexes.
        _shown.push_back(std::move(shown));
    }
}

size_t NameTable::find(std::string_view name) const {
    std::string key(name);
    if (auto it = _exact.find(key); it != _exact.end())
        return it->second;
    if (auto it = _folded.find(Fold(key)); it != _folded.end())
        return it->second;
    return npos;
}

} // namespace DOS
