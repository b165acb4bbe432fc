#include "Pascal/PascalVolume.h"

#include "Pascal/FileEntry.h"
#include "Pascal/PascalOpenFile.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Exception.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace Pascal {

namespace {

constexpr uint64_t kBlockSize = 512;
constexpr char kTextEncodingValue[] = "us-ascii;1536";
constexpr char kCharsetValue[] = "ascii";

void setTimes(FS::NodeInfo& info, time_t t) {
    info.accessed = t;
    info.modified = t;
    info.changed = t;
}

// A null `value` asks for the length alone; the length is returned in both cases, so a caller can
// size its buffer first.
std::optional<uint64_t> give(std::string_view bytes, std::string* value) {
    if (value)
        value->assign(bytes);
    return bytes.size();
}

} // namespace

PascalVolume::PascalVolume(std::shared_ptr<VolumeEntry> volume)
    : _lock(std::make_shared<std::mutex>()) {
    if (!volume)
        throw Pellix::POSIXException("PascalVolume: no volume", EINVAL);
    // The device is kept for refresh(), and is taken here because the next line moves the volume
    // away.
    _device = volume->device();
    _state = Load(std::move(volume));
}

std::shared_ptr<const PascalVolume::State> PascalVolume::Load(std::shared_ptr<VolumeEntry> volume) {
    auto state = std::make_shared<State>();
    // The dates are converted once: a conversion works through the local time zone.
    state->lastBoot = UnixTime(volume->lastBoot());
    std::vector<FS::Directory::Stored> stored;
    const unsigned count = volume->fileCount();
    stored.reserve(count);
    state->nodes.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        std::shared_ptr<FileEntry> file = volume->fileAtIndex(i);
        if (!file)
            break;
        Node node;
        node.kind = file->fileKind();
        node.blocks = file->blocks();
        node.modified = UnixTime(file->modification());
        const FS::NodeId id = file->inode();
        const unsigned length = std::min(file->nameLength(), FileEntry::kMaxNameLength);
        stored.push_back({std::string(file->name(), length), id, FS::NodeKind::File});
        node.file = std::move(file);
        // Inodes are numbered from 2 in directory order, so none can be the root's.
        if (id != FS::kRootId)
            state->byId.emplace(id, state->nodes.size());
        state->nodes.push_back(std::move(node));
    }
    state->directory = std::make_shared<const FS::Directory>(stored);
    for (size_t i = 0; i < state->nodes.size(); ++i)
        state->nodes[i].label = "entry " + std::to_string(i);
    for (const FS::DirectoryEntry& entry : state->directory->entries())
        state->nodes[entry.position].label = entry.name;
    state->volume = std::move(volume);
    return state;
}

PascalVolume::~PascalVolume() = default;

std::shared_ptr<const PascalVolume::State> PascalVolume::current() const {
    // The returned pointer keeps this State alive for the caller, even when refresh() replaces it
    // meanwhile. Once the failure test has passed, `volume` and `directory` are set.
    std::shared_ptr<const State> state = std::atomic_load(&_state);
    if (!state->failure.empty())
        throw Pellix::POSIXException(state->failure, EIO);
    return state;
}

void PascalVolume::refresh() {
    std::shared_ptr<const State> next;
    try {
        std::shared_ptr<VolumeEntry> volume;
        {
            // Loading reads through the device, which the engine's users share.
            std::lock_guard<std::mutex> guard(*_lock);
            volume = VolumeEntry::Open(_device);
        }
        if (!volume)
            throw Pellix::Exception("the image holds no Pascal volume now");
        next = Load(std::move(volume));
    } catch (const std::exception& e) {
        // A failure is published as a State of its own and not thrown, so that later requests
        // report it and a later refresh() can replace it.
        auto failed = std::make_shared<State>();
        failed->failure =
            std::string("PascalVolume: the changed image cannot be loaded: ") + e.what();
        next = std::move(failed);
    }
    // Pairs with the atomic loads in current() and name(): a reader gets either the old State or
    // the new one, whole.
    std::atomic_store(&_state, next);
}

const PascalVolume::Node& PascalVolume::node(const State& state, FS::NodeId id) {
    const auto found = state.byId.find(id);
    if (found == state.byId.end())
        throw Pellix::POSIXException("PascalVolume: no file " + std::to_string(id), ENOENT);
    return state.nodes[found->second];
}

uint64_t PascalVolume::sizeOf(const Node& file) {
    std::lock_guard<std::mutex> guard(*_lock);
    try {
        return file.file->fileSize();
    } catch (const Pellix::POSIXException& e) {
        throw Pellix::POSIXException(file.label + ": " + e.what(), e.error());
    } catch (const Pellix::Exception& e) {
        throw Pellix::Exception(file.label + ": " + e.what(), e.error());
    }
}

std::string PascalVolume::name() const {
    // Loads the State directly and not through current(), so that after a failed refresh the name
    // is empty instead of an exception.
    const std::shared_ptr<const State> state = std::atomic_load(&_state);
    return state->volume ? state->volume->name() : std::string();
}

FS::NodeInfo PascalVolume::info(FS::NodeId id) {
    const std::shared_ptr<const State> state = current();
    FS::NodeInfo info;
    info.id = id;
    if (id == FS::kRootId) {
        info.kind = FS::NodeKind::Directory;
        info.permissions = 0555;
        std::lock_guard<std::mutex> guard(*_lock);
        // One link for each file and one more: a volume of 3 files reports 4.
        info.links = state->volume->fileCount() + 1;
        info.size = uint64_t(state->volume->blocks()) * kBlockSize;
        info.blocks = state->volume->blocks();
        setTimes(info, state->lastBoot);
        return info;
    }
    const Node& file = node(*state, id);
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
    const std::shared_ptr<const State> state = current();
    if (id != FS::kRootId) {
        // Called only for its exception: an unknown id fails with ENOENT here, so ENOTDIR is left
        // for ids that do name a file.
        node(*state, id);
        throw Pellix::POSIXException("PascalVolume: not a directory: " + std::to_string(id),
                                     ENOTDIR);
    }
    return state->directory;
}

std::unique_ptr<FS::OpenFile> PascalVolume::open(FS::NodeId id) {
    const std::shared_ptr<const State> state = current();
    if (id == FS::kRootId)
        throw Pellix::POSIXException("PascalVolume: the root is a directory", EISDIR);
    const Node& file = node(*state, id);
    // sizeOf() takes and releases the lock while the arguments are evaluated, before the open file
    // is constructed. The open file shares the volume and the mutex, so both outlast this object
    // if it is still open then.
    return std::make_unique<PascalOpenFile>(state->volume, file.file, _lock, sizeOf(file),
                                            file.label);
}

std::vector<std::string> PascalVolume::attributeNames(FS::NodeId id) {
    const std::shared_ptr<const State> state = current();
    if (id == FS::kRootId)
        return {};
    return AttributeNames(node(*state, id).kind);
}

std::optional<uint64_t> PascalVolume::attribute(FS::NodeId id, std::string_view name,
                                                std::string* value) {
    const std::shared_ptr<const State> state = current();
    if (id == FS::kRootId)
        return std::nullopt;
    return Attribute(node(*state, id).kind, name, value);
}

time_t PascalVolume::UnixTime(Date date) {
    const long t = date;
    return t < 0 ? 0 : static_cast<time_t>(t);
}

std::vector<std::string> PascalVolume::AttributeNames(unsigned kind) {
    std::vector<std::string> names{kFileKindAttribute};
    if (kind == kTextKind) {
        names.emplace_back(kTextEncodingAttribute);
        names.emplace_back(kCharsetAttribute);
    }
    return names;
}

std::optional<uint64_t> PascalVolume::Attribute(unsigned kind, std::string_view name,
                                                std::string* value) {
    if (name == kFileKindAttribute) {
        const char byte = static_cast<char>(kind);
        return give(std::string_view(&byte, 1), value);
    }
    if (kind != kTextKind)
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
    const std::shared_ptr<const State> state = current();
    std::lock_guard<std::mutex> guard(*_lock);
    stats.blocks = state->volume->volumeBlocks();
    // With the directory ending at block 6, files at 6-10 and 15-20 and 280 blocks, the first
    // count is 5 + 260 = 265 and the second, without the gap, 260.
    stats.freeBlocks = state->volume->freeBlocks(true);
    stats.availableBlocks = state->volume->freeBlocks(false);
    stats.files = state->volume->fileCount();
    stats.freeFiles = 0xFFFFFFFFu;
    stats.readOnly = state->volume->readOnly();
    return stats;
}

} // namespace Pascal
