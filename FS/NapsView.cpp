#include "FS/NapsView.h"

#include "Pellix/Exception.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace FS {

namespace {

// The resource fork, read whole when opened: forks are at most 16 MiB, and the volume gives
// them only whole.
class ForkFile : public OpenFile {
public:
    explicit ForkFile(std::string bytes) : _bytes(std::move(bytes)) {}
    uint64_t size() const override { return _bytes.size(); }
    void read(uint64_t offset, size_t size, ReadResult& result) override {
        result.clear();
        if (offset >= _bytes.size())
            return;
        result.add(_bytes.data() + offset, std::min<uint64_t>(size, _bytes.size() - offset));
    }

private:
    const std::string _bytes;
};

std::optional<unsigned> byteAttribute(Volume& volume, NodeId id, const char* name, size_t length) {
    std::string value;
    if (!volume.attribute(id, name, &value) || value.size() != length)
        return std::nullopt;
    unsigned result = 0;
    for (size_t i = length; i-- > 0;)
        result = result << 8 | static_cast<unsigned char>(value[i]);
    return result;
}

} // namespace

NapsView::NapsView(std::unique_ptr<Volume> inner) : _inner(std::move(inner)) {}

std::string NapsView::Escaped(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '/' || c == '\0' || c == '%') {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

NodeInfo NapsView::info(NodeId id) {
    if (!(id & kForkBit))
        return _inner->info(id);
    const NodeId file = id & ~kForkBit;
    NodeInfo info = _inner->info(file);
    const std::optional<uint64_t> length = _inner->attribute(file, kResourceFork, nullptr);
    if (!length)
        throw Pellix::POSIXException("NapsView::info: No resource fork.", ENOENT);
    info.id = id;
    info.size = *length;
    info.blocks = (*length + 511) / 512;
    return info;
}

std::shared_ptr<const Directory> NapsView::directory(NodeId id) {
    if (id & kForkBit)
        throw Pellix::POSIXException("NapsView::directory: Not a directory.", ENOTDIR);
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto found = _directories.find(id);
        if (found != _directories.end())
            return found->second;
    }
    const std::shared_ptr<const Directory> inner = _inner->directory(id);
    std::vector<Directory::Stored> stored;
    stored.reserve(inner->entries().size());
    for (const DirectoryEntry& e : inner->entries()) {
        std::string name = Escaped(e.stored);
        const std::optional<unsigned> type =
            e.kind == NodeKind::File ? byteAttribute(*_inner, e.id, "prodos.FileType", 1)
                                     : std::nullopt;
        const std::optional<unsigned> aux =
            type ? byteAttribute(*_inner, e.id, "prodos.AuxType", 2) : std::nullopt;
        if (!type || !aux) {
            stored.push_back({std::move(name), e.id, e.kind});
            continue;
        }
        char suffix[9];
        std::snprintf(suffix, sizeof suffix, "#%02x%04x", *type, *aux);
        name += suffix;
        const bool forked = _inner->attribute(e.id, kResourceFork, nullptr).has_value();
        stored.push_back({name, e.id, e.kind});
        if (forked)
            stored.push_back({name + "r", e.id | kForkBit, NodeKind::File});
    }
    auto directory = std::make_shared<const Directory>(stored);
    std::lock_guard<std::mutex> lock(_mutex);
    return _directories.emplace(id, std::move(directory)).first->second;
}

std::unique_ptr<OpenFile> NapsView::open(NodeId id) {
    if (!(id & kForkBit))
        return _inner->open(id);
    std::string bytes;
    if (!_inner->attribute(id & ~kForkBit, kResourceFork, &bytes))
        throw Pellix::POSIXException("NapsView::open: No resource fork.", ENOENT);
    return std::make_unique<ForkFile>(std::move(bytes));
}

std::vector<std::string> NapsView::attributeNames(NodeId id) {
    if (id & kForkBit)
        return {};
    return _inner->attributeNames(id);
}

std::optional<uint64_t> NapsView::attribute(NodeId id, std::string_view name, std::string* value) {
    if (id & kForkBit)
        return std::nullopt;
    return _inner->attribute(id, name, value);
}

} // namespace FS
