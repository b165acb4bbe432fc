#include "DOS/DOSVolume.h"

#include "DOS/DOSOpenFile.h"
#include "Pellix/Exception.h"
#include "Pellix/Log.h"
#include "Pellix/Printable.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace DOS {

namespace {

const char kTextEncodingValue[] = "us-ascii;1536";
const char kCharsetValue[] = "ascii";

// A null value asks for the length alone. The length is taken first because the move leaves bytes
// with unspecified contents.
std::optional<uint64_t> give(std::string bytes, std::string* value) {
    const uint64_t length = bytes.size();
    if (value)
        *value = std::move(bytes);
    return length;
}

// 512-byte blocks that `sectors` sectors of 256 bytes take.
uint64_t blocksOf(uint64_t sectors) {
    // Rounds up: 3 sectors take 2 blocks, 0 take none.
    return (sectors + 1) / 2;
}

} // namespace

struct DOSVolume::State {
    time_t time = 0;
    std::shared_ptr<const Disk> disk;
    std::shared_ptr<const FS::Directory> root;
    std::unordered_map<FS::NodeId, size_t> files; // node id -> index in disk->files()
    // The text files decoded so far, by index in disk->files(): decoded at a file's first
    // open, kept for the disk's life (a changed image gets a new state), so an open costs a
    // lookup. The disk holds at most 400K, so keeping every text of it is cheap.
    mutable std::mutex textLock;
    // Load gives it one slot per file and it is not resized afterwards, so an index into
    // disk->files() is valid here. Null means not decoded yet; an empty text still has a pointer.
    mutable std::vector<std::shared_ptr<const std::string>> texts;

    std::shared_ptr<const std::string> text(size_t index) const;
};

// When Decode throws, the slot stays null and the next open of the file tries again.
std::shared_ptr<const std::string> DOSVolume::State::text(size_t index) const {
    {
        std::lock_guard<std::mutex> lock(textLock);
        if (texts[index])
            return texts[index];
    }
    // Decoded outside the lock, so that opens of other files do not wait for the reads; two
    // first opens of one file at once decode it twice and keep the first.
    auto decoded = DOSOpenFile::Decode(*disk, disk->files()[index]);
    std::lock_guard<std::mutex> lock(textLock);
    if (!texts[index])
        texts[index] = std::move(decoded);
    return texts[index];
}

DOSVolume::DOSVolume(std::shared_ptr<Device::BlockDevice> device, time_t imageTime)
    : _device(std::move(device)), _state(Load(_device, std::string(), imageTime)) {}

// Load gets the members, since the parameters have been moved from by then. This relies on _device
// and _image being declared before _state.
DOSVolume::DOSVolume(std::shared_ptr<Device::BlockDevice> device, std::string image)
    : _device(std::move(device)), _image(std::move(image)), _state(Load(_device, _image, 0)) {}

DOSVolume::~DOSVolume() = default;

FS::NodeId DOSVolume::IdOf(const FileEntry& file) {
    // A catalog sector is never on track 0 (a link to track 0 ends the chain), so no file
    // gets an id below 0x100, and none the root's. Sectors 16 to 31 of a 32-sector track
    // take the ids above those of the 16-sector tracks, which keep theirs.
    const SectorAddress at = file.catalogSector();
    // Track 17, sector 15, entry 2 gives 0x11F2; sector 31 of the same track gives 0x111F2. The
    // entry index has to stay below 16, or it would run into the sector bits.
    return FS::NodeId(at.sector / 16) << 16 | FS::NodeId(at.track) << 8 |
           FS::NodeId(at.sector % 16) << 4 | file.entryIndex();
}

std::shared_ptr<const DOSVolume::State>
DOSVolume::Load(const std::shared_ptr<Device::BlockDevice>& device, const std::string& image,
                time_t time) {
    auto state = std::make_shared<State>();
    state->time = time;
    struct stat st;
    // With no image named, or when stat fails, the time passed in stands.
    if (!image.empty() && ::stat(image.c_str(), &st) == 0)
        state->time = st.st_mtime;
    state->disk = Disk::Open(device);
    std::vector<FS::Directory::Stored> stored;
    const auto& files = state->disk->files();
    stored.reserve(files.size());
    state->texts.resize(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const FS::NodeId id = IdOf(files[i]);
        // The position i ties together the id map, the text slots and disk->files(), so the three
        // must keep the same order.
        state->files.emplace(id, i);
        stored.push_back({files[i].name(), id, FS::NodeKind::File});
    }
    state->root = std::make_shared<FS::Directory>(stored);
    return state;
}

void DOSVolume::refresh() {
    std::shared_ptr<const State> fresh;
    time_t time = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_state)
            time = _state->time;
    }
    try {
        fresh = Load(_device, _image, time);
    } catch (const std::exception& e) {
        Pellix::Log::Error("DOS volume: the changed image holds no readable DOS 3.3 disk: %s\n",
                           Pellix::Printable(e.what()).c_str());
    }
    std::lock_guard<std::mutex> lock(_mutex);
    _state = std::move(fresh);
}

std::shared_ptr<const DOSVolume::State> DOSVolume::state() const {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_state)
        throw Pellix::POSIXException("DOSVolume: The image holds no readable DOS 3.3 disk.", EIO);
    // The caller must keep this pointer for the whole request: a refresh may drop the volume's
    // own, and references into the snapshot's disk would then dangle.
    return _state;
}

std::string DOSVolume::name() const {
    // Goes through disk() and not state(), so that the volume still has a name, without a number,
    // while no disk is loaded.
    auto disk = this->disk();
    return disk ? "DOS 3.3 Volume " + std::to_string(disk->vtoc().volumeNumber()) : "DOS 3.3";
}

std::shared_ptr<const Disk> DOSVolume::disk() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _state ? _state->disk : nullptr;
}

// The reference points into the state's disk and lasts no longer than that. The root is not in the
// map, so callers deal with kRootId first.
const FileEntry& DOSVolume::fileOf(const State& state, FS::NodeId id, size_t* index) {
    auto it = state.files.find(id);
    if (it == state.files.end())
        throw Pellix::POSIXException("DOSVolume: No such node.", ENOENT);
    if (index)
        *index = it->second;
    return state.disk->files()[it->second];
}

FS::NodeInfo DOSVolume::info(FS::NodeId id) {
    auto s = state();
    FS::NodeInfo info;
    info.id = id;
    info.accessed = info.modified = info.changed = s->time;
    if (id == FS::kRootId) {
        info.kind = FS::NodeKind::Directory;
        info.permissions = 0555;
        info.links = 2;
        info.size = uint64_t(s->disk->catalogSectors().size()) * SectorReader::kSectorSize;
        info.blocks = blocksOf(s->disk->catalogSectors().size());
        return info;
    }
    const FileEntry& file = fileOf(*s, id);
    // The size of a file whose layout could not be read is not known.
    if (file.error())
        throw Pellix::POSIXException("DOSVolume: File unreadable.", file.error());
    info.size = file.size();
    info.blocks = blocksOf(file.sectorsUsed());
    return info;
}

std::shared_ptr<const FS::Directory> DOSVolume::directory(FS::NodeId id) {
    auto s = state();
    if (id == FS::kRootId)
        return s->root;
    // Called for its exception: an unknown id answers ENOENT, and only an existing file goes on to
    // ENOTDIR.
    fileOf(*s, id);
    throw Pellix::POSIXException("DOSVolume: Not a directory.", ENOTDIR);
}

std::unique_ptr<FS::OpenFile> DOSVolume::open(FS::NodeId id) {
    auto s = state();
    if (id == FS::kRootId)
        throw Pellix::POSIXException("DOSVolume: Is a directory.", EISDIR);
    size_t index = 0;
    const FileEntry& file = fileOf(*s, id, &index);
    if (file.error())
        throw Pellix::POSIXException("DOSVolume: File unreadable.", file.error());
    // The open file gets the disk as well as the reference, because the entry lives inside that
    // disk and the snapshot may be gone before the file is closed. A text is decoded here, so a
    // device failure shows at open and not at the first read.
    return std::make_unique<DOSOpenFile>(
        s->disk, file, file.contentKind() == ContentKind::Text ? s->text(index) : nullptr);
}

std::vector<std::string> DOSVolume::AttributeNames(const FileEntry& file) {
    std::vector<std::string> names = {kFileType};
    if (file.locked())
        names.push_back(kLocked);
    names.push_back(kProDOSFileType);
    names.push_back(kProDOSAuxType);
    if (file.contentKind() == ContentKind::Text) {
        names.push_back(kTextEncoding);
        names.push_back(kCharset);
    }
    return names;
}

std::optional<std::string> DOSVolume::AttributeValue(const FileEntry& file, std::string_view name) {
    if (name == kFileType)
        return std::string(1, file.typeLetter());
    if (name == kLocked)
        return file.locked() ? std::optional<std::string>("1") : std::nullopt;
    if (name == kProDOSFileType)
        return std::string(1, static_cast<char>(file.prodosType()));
    if (name == kProDOSAuxType) {
        const unsigned aux = file.prodosAuxType();
        return std::string{static_cast<char>(aux & 0xFF), static_cast<char>(aux >> 8)};
    }
    if (file.contentKind() == ContentKind::Text) {
        if (name == kTextEncoding)
            return std::string(kTextEncodingValue);
        if (name == kCharset)
            return std::string(kCharsetValue);
    }
    return std::nullopt;
}

std::vector<std::string> DOSVolume::attributeNames(FS::NodeId id) {
    auto s = state();
    if (id == FS::kRootId)
        return {};
    return AttributeNames(fileOf(*s, id));
}

std::optional<uint64_t> DOSVolume::attribute(FS::NodeId id, std::string_view name,
                                             std::string* value) {
    auto s = state();
    if (id == FS::kRootId)
        return std::nullopt;
    std::optional<std::string> found = AttributeValue(fileOf(*s, id), name);
    if (!found)
        return std::nullopt;
    return give(std::move(*found), value);
}

FS::VolumeStats DOSVolume::stats() {
    return StatsOf(*state()->disk);
}

FS::VolumeStats DOSVolume::StatsOf(const Disk& disk) {
    FS::VolumeStats stats;
    stats.blockSize = SectorReader::kSectorSize;
    stats.blocks = uint64_t(disk.tracks()) * disk.sectorsPerTrack();
    stats.freeBlocks = stats.availableBlocks = std::min<uint64_t>(disk.freeSectors(), stats.blocks);
    stats.files = disk.files().size();
    const uint64_t entries = uint64_t(disk.catalogSectors().size()) * FileEntry::kEntriesPerSector;
    stats.freeFiles = entries > stats.files ? entries - stats.files : 0;
    stats.nameMax = FileEntry::kNameLength;
    stats.readOnly = true;
    return stats;
}

} // namespace DOS
