#include "Pascal/PascalVolume.h"

#include "Pascal/FileEntry.h"
#include "Pascal/PascalOpenFile.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Exception.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Pascal {

namespace {

constexpr uint64_t kBlockSize = 512;
constexpr char kTextEncodingValue[] = "us-ascii;1536";
constexpr char kCharsetValue[] = "ascii";

// A Pascal date as a Unix time; a missing date is shown as the epoch.
time_t unixTime(Date date) {
    const long t = date;
    return t < 0 ? 0 : static_cast<time_t>(t);
}

void setTimes(FS::NodeInfo& info, time_t t) {
    info.accessed = t;
    info.modified = t;
    info.changed = t;
}

std::optional<uint64_t> give(std::string_view bytes, std::string* value) {
    if (value)
        value->assign(bytes);
    return bytes.size();
}

} // namespace

PascalVolume::PascalVolume(std::shared_ptr<VolumeEntry> volume)
    : _volume(std::move(volume)), _lock(std::make_shared<std::mutex>()) {
    if (!_volume)
        throw Pellix::POSIXException("PascalVolume: no volume", EINVAL);
    // The dates are converted once: a conversion works through the local time zone.
    _lastBoot = unixTime(_volume->lastBoot());
    std::vector<FS::Directory::Stored> stored;
    const unsigned count = _volume->fileCount();
    stored.reserve(count);
    _nodes.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        std::shared_ptr<FileEntry> file = _volume->fileAtIndex(i);
        if (!file)
            break;
        Node node;
        node.kind = file->fileKind();
        node.blocks = file->blocks();
        node.modified = unixTime(file->modification());
        const FS::NodeId id = file->inode();
        const unsigned length = std::min(file->nameLength(), FileEntry::kMaxNameLength);
        stored.push_back({std::string(file->name(), length), id, FS::NodeKind::File});
        node.file = std::move(file);
        // Inodes are numbered from 2 in directory order, so none can be the root's.
        if (id != FS::kRootId)
            _byId.emplace(id, _nodes.size());
        _nodes.push_back(std::move(node));
    }
    _directory = std::make_shared<const FS::Directory>(stored);
    for (size_t i = 0; i < _nodes.size(); ++i)
        _nodes[i].label = "entry " + std::to_string(i);
    for (const FS::DirectoryEntry& entry : _directory->entries())
        _nodes[entry.position].label = entry.name;
}

PascalVolume::~PascalVolume() = default;

const PascalVolume::Node& PascalVolume::node(FS::NodeId id) const {
    const auto found = _byId.find(id);
    if (found == _byId.end())
        throw Pellix::POSIXException("PascalVolume: no file " + std::to_string(id), ENOENT);
    return _nodes[found->second];
}

uint64_t PascalVolume::sizeOf(const Node& file) {
    std::lock_guard<std::mutex> guard(*_lock);
    try {
        return file.file->fileSize();
    } catch (const Pellix::POSIXException&) {
        throw;
    } catch (const Pellix::Exception& e) {
        throw Pellix::Exception(file.label + ": " + e.what(), e.error());
    }
}

std::string PascalVolume::name() const {
    return _volume->name();
}

FS::NodeInfo PascalVolume::info(FS::NodeId id) {
    FS::NodeInfo info;
    info.id = id;
    if (id == FS::kRootId) {
        info.kind = FS::NodeKind::Directory;
        info.permissions = 0555;
        std::lock_guard<std::mutex> guard(*_lock);
        info.links = _volume->fileCount() + 1;
        info.size = uint64_t(_volume->blocks()) * kBlockSize;
        info.blocks = _volume->blocks();
        setTimes(info, _lastBoot);
        return info;
    }
    const Node& file = node(id);
    info.kind = FS::NodeKind::File;
    info.permissions = 0444;
    info.links = 1;
    setTimes(info, file.modified);
    info.blocks = file.blocks;
    // A text file is decoded the first time its size is asked; one that cannot be fails here.
    info.size = sizeOf(file);
    return info;
}

std::shared_ptr<const FS::Directory> PascalVolume::directory(FS::NodeId id) {
    if (id != FS::kRootId) {
        node(id);
        throw Pellix::POSIXException("PascalVolume: not a directory: " + std::to_string(id),
                                     ENOTDIR);
    }
    return _directory;
}

std::unique_ptr<FS::OpenFile> PascalVolume::open(FS::NodeId id) {
    if (id == FS::kRootId)
        throw Pellix::POSIXException("PascalVolume: the root is a directory", EISDIR);
    const Node& file = node(id);
    return std::make_unique<PascalOpenFile>(_volume, file.file, _lock, sizeOf(file), file.label);
}

std::vector<std::string> PascalVolume::attributeNames(FS::NodeId id) {
    if (id == FS::kRootId)
        return {};
    const Node& file = node(id);
    std::vector<std::string> names{kFileKindAttribute};
    if (file.kind == kTextKind) {
        names.emplace_back(kTextEncodingAttribute);
        names.emplace_back(kCharsetAttribute);
    }
    return names;
}

std::optional<uint64_t> PascalVolume::attribute(FS::NodeId id, std::string_view name,
                                                std::string* value) {
    if (id == FS::kRootId)
        return std::nullopt;
    const Node& file = node(id);
    if (name == kFileKindAttribute) {
        const char kind = static_cast<char>(file.kind);
        return give(std::string_view(&kind, 1), value);
    }
    if (file.kind != kTextKind)
        return std::nullopt;
    if (name == kTextEncodingAttribute)
        return give(kTextEncodingValue, value);
    if (name == kCharsetAttribute)
        return give(kCharsetValue, value);
    return std::nullopt;
}

FS::VolumeStats PascalVolume::stats() {
    FS::VolumeStats stats;
    stats.blockSize = kBlockSize;
    stats.nameMax = FileEntry::kMaxNameLength;
    std::lock_guard<std::mutex> guard(*_lock);
    stats.blocks = _volume->volumeBlocks();
    stats.freeBlocks = _volume->freeBlocks(true);
    stats.availableBlocks = _volume->freeBlocks(false);
    stats.files = _volume->fileCount();
    stats.freeFiles = 0xFFFFFFFFu;
    stats.readOnly = _volume->readOnly();
    return stats;
}

} // namespace Pascal
