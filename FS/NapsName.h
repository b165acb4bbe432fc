#ifndef PELLIX_FS_NAPSNAME_H
#define PELLIX_FS_NAPSNAME_H

#include <optional>
#include <string_view>

namespace FS {

// A host name that carries ProDOS types as archivers keep them: `NAME#ttaaaa` (file type as two
// hex digits, aux type as four, either case, after the last `#`), or `NAME#ttaaaar` for the
// resource fork. Any other name carries no types.
struct NapsName {
    std::string_view base;
    unsigned fileType = 0;
    unsigned auxType = 0;
    bool resourceFork = false;

    // The name's parts, or nothing when it has no suffix of that form.
    static std::optional<NapsName> Parse(std::string_view name);
    // The value of one hex digit in either case, or -1.
    static int HexDigit(char c);
};

} // namespace FS

#endif
