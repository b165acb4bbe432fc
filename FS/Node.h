#ifndef PELLIX_FS_NODE_H
#define PELLIX_FS_NODE_H

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace FS {

// A node's number, stable for as long as the volume is served; it is also the inode number the
// kernel sees. The root directory is always kRootId.
using NodeId = uint64_t;
constexpr NodeId kRootId = 1;
// The node that stands for the resource fork of file `id` is `id | kForkBit`: a volume's own
// ids stay below it, and the NAPS view and a volume that can change number fork nodes alike.
constexpr NodeId kForkBit = NodeId(1) << 62;

enum class NodeKind { File, Directory };

// What a stat of a node shows. Sizes are of what a read gives (a text file decoded, the data fork
// of a forked file); `blocks` counts the 512-byte blocks the node really takes on the disk, index
// blocks included, so that `du` tells the truth.
struct NodeInfo {
    NodeId id = 0;
    NodeKind kind = NodeKind::File;
    uint64_t size = 0;
    uint64_t blocks = 0;
    unsigned links = 1;
    unsigned permissions = 0444;
    time_t accessed = 0;
    time_t modified = 0;
    time_t changed = 0;
};

// What a listing already knows of a file's ProDOS types, from a volume that decodes them with
// the entries: a view that shows the types in names then needs no question per entry.
struct ListedTypes {
    unsigned fileType = 0;
    unsigned auxType = 0;
    bool resourceFork = false;
    // Whether the file is found under its typed data name (a volume that changes may not answer
    // to it yet while the file is being made from its resource fork).
    bool dataFound = true;
    bool operator==(const ListedTypes&) const = default;
};

// One entry of a directory as it is listed. `position` is the entry's place among every entry the
// directory holds, shown or not, so that a listing resumed at an offset finds the same entries
// even where one cannot be shown.
struct DirectoryEntry {
    std::string name;
    std::string stored; // the name as the disk stores it
    NodeId id = 0;
    NodeKind kind = NodeKind::File;
    uint64_t position = 0;
    std::optional<ListedTypes> types; // when the volume lists them
};

// What a setattr changes; the fields left empty stay as they are.
struct NodeChanges {
    std::optional<uint64_t> size;
    std::optional<unsigned> permissions;
    std::optional<time_t> modified;
};

// The figures of a statfs.
struct VolumeStats {
    uint64_t blockSize = 512;
    uint64_t blocks = 0;
    uint64_t freeBlocks = 0;
    uint64_t availableBlocks = 0;
    uint64_t files = 0;
    uint64_t freeFiles = 0xFFFFFFFFu;
    unsigned nameMax = 15;
    bool readOnly = true;
};

} // namespace FS

#endif
