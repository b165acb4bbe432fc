#include "FS/Volume.h"

#include "Pellix/Exception.h"

#include <cerrno>
#include <string>

namespace FS {

Volume::~Volume() = default;

std::optional<NodeInfo> Volume::lookup(NodeId parent, std::string_view name) {
    const DirectoryEntry* entry = directory(parent)->find(name);
    if (!entry)
        return std::nullopt;
    // A directory entry holds no size or times, so info is asked for them; its exceptions pass
    // through rather than becoming an empty result.
    return info(entry->id);
}

namespace {

// Being noreturn, it lets callers that owe a NodeInfo end without a return.
[[noreturn]] void readOnly(const char* operation) {
    throw Pellix::POSIXException(std::string(operation) + ": Read-only volume.", EROFS);
}

} // namespace

NodeInfo Volume::create(NodeId, std::string_view, unsigned) {
    readOnly("Volume::create");
}

NodeInfo Volume::mkdir(NodeId, std::string_view, unsigned) {
    readOnly("Volume::mkdir");
}

void Volume::unlink(NodeId, std::string_view) {
    readOnly("Volume::unlink");
}

void Volume::rmdir(NodeId, std::string_view) {
    readOnly("Volume::rmdir");
}

void Volume::rename(NodeId, std::string_view, NodeId, std::string_view) {
    readOnly("Volume::rename");
}

NodeInfo Volume::setAttributes(NodeId, const NodeChanges&) {
    readOnly("Volume::setAttributes");
}

void Volume::setAttribute(NodeId, std::string_view, std::string_view, int) {
    readOnly("Volume::setAttribute");
}

void Volume::removeAttribute(NodeId, std::string_view) {
    readOnly("Volume::removeAttribute");
}

std::optional<unsigned> NumberAttribute(Volume& volume, NodeId id, const char* name,
                                        size_t length) {
    std::string value;
    if (!volume.attribute(id, name, &value) || value.size() != length)
        return std::nullopt;
    unsigned result = 0;
    for (size_t i = length; i-- > 0;)
        result = result << 8 | static_cast<unsigned char>(value[i]);
    return result;
}

} // namespace FS
