#include "FS/Volume.h"

namespace FS {

Volume::~Volume() = default;

std::optional<NodeInfo> Volume::lookup(NodeId parent, std::string_view name) {
    const DirectoryEntry* entry = directory(parent)->find(name);
    if (!entry)
        return std::nullopt;
    return info(entry->id);
}

} // namespace FS
