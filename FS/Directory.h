#ifndef PELLIX_FS_DIRECTORY_H
#define PELLIX_FS_DIRECTORY_H

#include "FS/Node.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace FS {

// A directory as it is listed and searched, built once from the names as the disk stores them.
//
// Every file system shows names by one rule: a byte no Linux name can hold, or that a terminal
// would act on, is shown visibly ('/' as '_', the control bytes 0x00-0x1F as the Unicode control
// pictures U+2400-U+241F, DEL as U+2421, and each byte of 0x80-0xFF that is not part of a valid
// UTF-8 character, or is part of a C1 control, as \xhh, as messages show it), so that every
// listing is valid UTF-8 that acts on no terminal; an empty name, "." and ".." cannot be shown at
// all and are left out. Names that are equal once shown get "~2", "~3", ... in directory order, so every
// entry listed can be reached. A lookup takes the exact name first and otherwise the first entry
// whose name equals it in another (ASCII) letter case; it costs the same in a directory of 5
// entries or 5,000, and it finds exactly what the listing shows.
class Directory {
public:
    // One entry as stored: its name bytes, its node, and its kind.
    struct Stored {
        Stored() = default;
        Stored(std::string storedName, NodeId node, NodeKind nodeKind,
               std::optional<ListedTypes> listedTypes = std::nullopt)
            : name(std::move(storedName)), id(node), kind(nodeKind), types(listedTypes) {}
        std::string name;
        NodeId id = 0;
        NodeKind kind = NodeKind::File;
        std::optional<ListedTypes> types;
    };

    Directory() = default;
    explicit Directory(const std::vector<Stored>& stored);

    // The shown entries, in directory order; `position` is each one's index among `stored`.
    const std::vector<DirectoryEntry>& entries() const { return _entries; }
    // The entry shown as `name`, or null.
    const DirectoryEntry* find(std::string_view name) const;

    // The name a stored name is shown under before duplicates are told apart; empty when it
    // cannot be shown.
    static std::string ShownName(std::string_view stored);

private:
    std::vector<DirectoryEntry> _entries;
    std::unordered_map<std::string, size_t> _exact;
    std::unordered_map<std::string, size_t> _folded;
};

} // namespace FS

#endif
