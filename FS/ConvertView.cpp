#include "FS/ConvertView.h"

#include "FS/MemoryFile.h"
#include "Pellix/Exception.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace FS {

namespace {

// The attributes that describe the raw bytes' character set, which a conversion changes.
bool describesRaw(std::string_view name) {
    return name == "com.apple.TextEncoding" || name == "user.charset" ||
           name == ConvertView::kMimeType;
}

// A file's ProDOS types, from its attributes: ProDOS and DOS volumes give them, an Apple Pascal
// volume its file kind, of which text (3) is the one converted.
std::optional<ListedTypes> typesOf(Volume& volume, NodeId id) {
    const std::optional<unsigned> type = NumberAttribute(volume, id, "prodos.FileType", 1);
    const std::optional<unsigned> aux =
        type ? NumberAttribute(volume, id, "prodos.AuxType", 2) : std::nullopt;
    if (type && aux)
        return ListedTypes{*type, *aux};
    constexpr unsigned kPascalText = 3;
    if (NumberAttribute(volume, id, "pascal.fileKind", 1) == kPascalText)
        return ListedTypes{0x04, 0};
    return std::nullopt;
}

std::string readWhole(OpenFile& file) {
    std::string raw;
    raw.reserve(file.size());
    ReadResult result;
    constexpr size_t kChunk = 1 << 16;
    for (uint64_t at = 0; at < file.size(); at += kChunk) {
        file.read(at, kChunk, result);
        if (result.size() == 0)
            break;
        for (const iovec& piece : result.pieces())
            raw.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
    }
    return raw;
}

size_t footprint(const std::string& bytes, const std::string& error) {
    constexpr size_t kEntry = 128; // the entry, its list node and its map node
    return bytes.size() + error.size() + kEntry;
}

std::optional<uint64_t> give(const std::string& text, std::string* value) {
    if (value)
        *value = text;
    return text.size();
}

} // namespace

ConvertView::ConvertView(std::unique_ptr<Volume> inner, Convert::Converters::Settings settings,
                         uint64_t cacheBytes)
    : _inner(std::move(inner)), _converters(settings), _cacheBytes(cacheBytes) {}

const Convert::Converter* ConvertView::converterOf(NodeId id, std::optional<ListedTypes> types) {
    if (!types)
        types = typesOf(*_inner, id);
    if (!types)
        return nullptr;
    return _converters.find(types->fileType, types->auxType, _inner->info(id).size);
}

std::shared_ptr<const Directory> ConvertView::directory(NodeId id) {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto found = _directories.find(id);
        if (found != _directories.end())
            return found->second;
        generation = _generation;
    }
    const std::shared_ptr<const Directory> inner = _inner->directory(id);
    std::vector<Directory::Stored> stored;
    stored.reserve(inner->entries().size());
    for (const DirectoryEntry& e : inner->entries()) {
        std::string name = e.stored;
        if (e.kind == NodeKind::File)
            if (const Convert::Converter* converter = converterOf(e.id, e.types))
                name = name + "." + converter->extension();
        stored.push_back({std::move(name), e.id, e.kind});
    }
    auto directory = std::make_shared<const Directory>(stored);
    std::lock_guard<std::mutex> lock(_mutex);
    if (generation != _generation)
        return directory;
    return _directories.insert_or_assign(id, std::move(directory)).first->second;
}

std::shared_ptr<const ConvertView::Conversion> ConvertView::conversion(NodeId id) {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto found = _cached.find(id);
        if (found != _cached.end()) {
            _recent.splice(_recent.begin(), _recent, found->second);
            return found->second->second;
        }
        generation = _generation;
    }
    const Convert::Converter* converter = converterOf(id);
    std::shared_ptr<const Conversion> made =
        converter ? convert(id, *converter) : std::make_shared<const Conversion>();
    keep(id, made, generation);
    return made;
}

std::shared_ptr<const ConvertView::Conversion>
ConvertView::convert(NodeId id, const Convert::Converter& converter) {
    auto made = std::make_shared<Conversion>();
    made->converter = &converter;
    std::string raw;
    try {
        const std::unique_ptr<OpenFile> file = _inner->open(id);
        if (file->size() > kLargestConverted) {
            made->error = "too large to convert (" + std::to_string(file->size()) + " bytes)";
            return made;
        }
        raw = readWhole(*file);
    } catch (const std::exception& e) {
        // A file the disk cannot give is shown as the plain mount shows it, and fails alike
        // when read; its stat still answers.
        made->error = std::string("unreadable (") + e.what() + ")";
        return made;
    }
    try {
        made->bytes = converter.convert(raw);
    } catch (const Pellix::POSIXException& e) {
        // Contents the type does not fit: the file is shown as it is, and says why.
        if (e.error() != EINVAL)
            throw;
        made->error = e.what();
        made->bytes.clear();
    }
    return made;
}

void ConvertView::keep(NodeId id, const std::shared_ptr<const Conversion>& made,
                       uint64_t generation) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (generation != _generation || _cached.count(id))
        return;
    const size_t size = footprint(made->bytes, made->error);
    if (size > _cacheBytes)
        return;
    _recent.emplace_front(id, made);
    _cached[id] = _recent.begin();
    _cachedBytes += size;
    while (_cachedBytes > _cacheBytes) {
        const auto& [oldest, dropped] = _recent.back();
        _cachedBytes -= footprint(dropped->bytes, dropped->error);
        _cached.erase(oldest);
        _recent.pop_back();
    }
}

uint64_t ConvertView::cachedBytes() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _cachedBytes;
}

NodeInfo ConvertView::info(NodeId id) {
    NodeInfo info = _inner->info(id);
    info.permissions &= ~0222u;
    if (info.kind != NodeKind::File)
        return info;
    const std::shared_ptr<const Conversion> c = conversion(id);
    if (c->converter && c->error.empty())
        info.size = c->bytes.size();
    return info;
}

std::unique_ptr<OpenFile> ConvertView::open(NodeId id) {
    const std::shared_ptr<const Conversion> c = conversion(id);
    if (!c->converter || !c->error.empty())
        return _inner->open(id);
    return std::make_unique<MemoryFile>(c, c->bytes);
}

std::vector<std::string> ConvertView::attributeNames(NodeId id) {
    std::vector<std::string> names = _inner->attributeNames(id);
    if (_inner->info(id).kind != NodeKind::File)
        return names;
    const std::shared_ptr<const Conversion> c = conversion(id);
    if (!c->converter)
        return names;
    if (!c->error.empty()) {
        names.push_back(kOriginal);
        names.push_back(kError);
        return names;
    }
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& name) { return describesRaw(name); }),
                names.end());
    names.push_back(kOriginal);
    names.push_back(kMimeType);
    return names;
}

std::optional<uint64_t> ConvertView::attribute(NodeId id, std::string_view name,
                                               std::string* value) {
    const bool ours = name == kOriginal || name == kError || describesRaw(name);
    if (!ours || _inner->info(id).kind != NodeKind::File)
        return _inner->attribute(id, name, value);
    const std::shared_ptr<const Conversion> c = conversion(id);
    if (!c->converter)
        return _inner->attribute(id, name, value);
    const bool converted = c->error.empty();
    if (name == kOriginal) {
        const std::optional<ListedTypes> types = typesOf(*_inner, id);
        char typed[32] = "";
        if (types)
            std::snprintf(typed, sizeof typed, " ($%02X/$%04X)", types->fileType, types->auxType);
        return give(std::string(c->converter->description()) + typed, value);
    }
    if (name == kError)
        return converted ? std::nullopt : give(c->error, value);
    if (!converted)
        return _inner->attribute(id, name, value);
    if (name == kMimeType)
        return give(c->converter->mimeType(), value);
    return std::nullopt;
}

VolumeStats ConvertView::stats() {
    VolumeStats stats = _inner->stats();
    stats.readOnly = true;
    return stats;
}

void ConvertView::refresh() {
    _inner->refresh();
    std::lock_guard<std::mutex> lock(_mutex);
    ++_generation;
    _directories.clear();
    _recent.clear();
    _cached.clear();
    _cachedBytes = 0;
}

} // namespace FS
