#include "Collection/CollectionVolume.h"

#include "Collection/HostFile.h"
#include "Collection/PinnedFile.h"
#include "File/File.h"
#include "Pellix/Exception.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Collection {

namespace {

constexpr FS::NodeId kInnerMask = (FS::NodeId(1) << CollectionVolume::kInnerBits) - 1;
// Volume numbers stay below the fork bit.
constexpr uint64_t kMaxMounts = (FS::kForkBit >> CollectionVolume::kInnerBits) - 1;

[[noreturn]] void fail(const std::string& what, int error) {
    throw Pellix::POSIXException("CollectionVolume: " + what, error);
}

struct stat statOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        fail(path, errno);
    return st;
}

// A host directory closed whatever happens.
struct DirHandle {
    DIR* dir;
    ~DirHandle() {
        if (dir)
            ::closedir(dir);
    }
};

} // namespace

CollectionVolume::CollectionVolume(std::string directory, VolumeCache::Limits limits)
    : _top(std::move(directory)), _cache(limits) {
    const struct stat st = statOf(_top);
    if (!S_ISDIR(st.st_mode))
        fail("not a directory: " + _top, ENOTDIR);
    DirHandle handle{::opendir(_top.c_str())};
    if (!handle.dir)
        fail(_top, errno);
    nodeFor("", HostKind::Directory);
}

CollectionVolume::~CollectionVolume() = default;

std::string CollectionVolume::name() const {
    std::string top = _top;
    while (top.size() > 1 && top.back() == '/')
        top.pop_back();
    const size_t slash = top.find_last_of('/');
    return slash == std::string::npos ? top : top.substr(slash + 1);
}

FS::NodeId CollectionVolume::nodeFor(const std::string& path, HostKind kind, FS::NodeId image,
                                     unsigned partition) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (auto at = _byPath.find(path); at != _byPath.end()) {
        HostNode& node = _nodes[at->second - 1];
        // A file put where a directory was, or the other way: the same name, another thing.
        if (node.kind != kind) {
            node = HostNode{};
            node.path = path;
            node.kind = kind;
        }
        return at->second;
    }
    HostNode node;
    node.path = path;
    node.kind = kind;
    node.image = image;
    node.partition = partition;
    _nodes.push_back(std::move(node));
    const FS::NodeId id = _nodes.size();
    _byPath.emplace(path, id);
    return id;
}

CollectionVolume::HostNode CollectionVolume::hostNode(FS::NodeId id) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (id == 0 || id > _nodes.size())
        fail("no node " + std::to_string(id), ENOENT);
    return _nodes[id - 1];
}

std::string CollectionVolume::hostPath(const HostNode& node) const {
    return node.path.empty() ? _top : _top + "/" + node.path;
}

uint32_t CollectionVolume::mountOf(FS::NodeId id) {
    std::lock_guard<std::mutex> lock(_mutex);
    HostNode& node = _nodes[id - 1];
    if (node.mount == 0) {
        if (_mounts.size() >= kMaxMounts)
            fail("too many volumes", ENOSPC);
        _mounts.push_back(Mount{id});
        node.mount = static_cast<uint32_t>(_mounts.size());
    }
    return node.mount;
}

CollectionVolume::HostNode CollectionVolume::examine(FS::NodeId id) {
    HostNode node = hostNode(id);
    if (node.kind != HostKind::Image)
        return node;
    const std::string path = hostPath(node);
    const struct stat st = statOf(path);
    const Seen now{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    if (node.opened && node.seen == now)
        return node;

    std::lock_guard<std::mutex> opening(_opening);
    node = hostNode(id);
    if (node.opened && node.seen == now)
        return node;
    // What the file held before is closed: its partitions may be others now, or none.
    if (node.mount)
        _cache.erase(node.mount);
    for (unsigned number : node.partitions) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (auto at = _byPath.find(node.path + "/" + std::to_string(number)); at != _byPath.end())
            if (const uint32_t mount = _nodes[at->second - 1].mount)
                _cache.erase(mount);
    }
    ImageOpener::Opened opened = ImageOpener::Open(path);
    if (opened.kind == ImageOpener::Kind::Volume)
        _cache.insert(mountOf(id), std::move(opened.volume), opened.bytes);
    std::lock_guard<std::mutex> lock(_mutex);
    HostNode& kept = _nodes[id - 1];
    kept.opened = true;
    kept.seen = now;
    kept.holds = opened.kind;
    kept.reason = std::move(opened.reason);
    kept.partitions = std::move(opened.partitions);
    return kept;
}

std::shared_ptr<FS::Volume> CollectionVolume::volume(uint32_t mount) {
    if (std::shared_ptr<FS::Volume> found = _cache.find(mount))
        return found;
    std::lock_guard<std::mutex> opening(_opening);
    if (std::shared_ptr<FS::Volume> found = _cache.find(mount))
        return found;
    FS::NodeId anchor;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        anchor = _mounts.at(mount - 1).anchor;
    }
    const HostNode node = hostNode(anchor);
    const HostNode image = node.kind == HostKind::Partition ? hostNode(node.image) : node;
    ImageOpener::Opened opened = ImageOpener::Open(hostPath(image), node.partition);
    if (opened.kind != ImageOpener::Kind::Volume)
        fail(hostPath(image) + ": the volume cannot be opened again: " + opened.reason, EIO);
    std::shared_ptr<FS::Volume> volume = std::move(opened.volume);
    _cache.insert(mount, volume, opened.bytes);
    return volume;
}

CollectionVolume::Place CollectionVolume::place(FS::NodeId id) {
    const FS::NodeId base = id & ~FS::kForkBit;
    if (const uint64_t mount = base >> kInnerBits)
        return Place{static_cast<uint32_t>(mount), (base & kInnerMask) | (id & FS::kForkBit)};
    if (id & FS::kForkBit)
        fail("no node " + std::to_string(id), ENOENT);
    const HostNode node = examine(id);
    if (node.kind == HostKind::Partition ||
        (node.kind == HostKind::Image && node.holds == ImageOpener::Kind::Volume))
        return Place{mountOf(id), FS::kRootId};
    return Place{0, id};
}

FS::NodeId CollectionVolume::outer(uint32_t mount, FS::NodeId inner) {
    const FS::NodeId base = inner & ~FS::kForkBit;
    if (base == FS::kRootId) {
        std::lock_guard<std::mutex> lock(_mutex);
        return _mounts.at(mount - 1).anchor;
    }
    if (base > kInnerMask)
        fail("a node number beyond what a collection numbers: " + std::to_string(inner), EIO);
    return FS::NodeId(mount) << kInnerBits | inner;
}

FS::NodeInfo CollectionVolume::outerInfo(uint32_t mount, FS::NodeInfo info) {
    info.id = outer(mount, info.id);
    return info;
}

FS::NodeInfo CollectionVolume::hostInfo(FS::NodeId id, const HostNode& node) {
    const struct stat st = statOf(hostPath(node));
    FS::NodeInfo info;
    info.id = id;
    const bool directory = node.kind == HostKind::Image ? node.holds == ImageOpener::Kind::Layout
                                                        : S_ISDIR(st.st_mode);
    info.kind = directory ? FS::NodeKind::Directory : FS::NodeKind::File;
    info.permissions = directory ? 0555 : 0444;
    info.links = directory ? 2 : 1;
    info.size = directory && node.kind == HostKind::Image ? 0 : static_cast<uint64_t>(st.st_size);
    info.blocks = static_cast<uint64_t>(st.st_blocks);
    info.accessed = st.st_atime;
    info.modified = st.st_mtime;
    info.changed = st.st_ctime;
    return info;
}

FS::NodeInfo CollectionVolume::info(FS::NodeId id) {
    const Place p = place(id);
    if (p.mount)
        return outerInfo(p.mount, volume(p.mount)->info(p.inner));
    return hostInfo(id, hostNode(id));
}

bool CollectionVolume::leadsBack(const std::string& parent, const struct stat& folder) const {
    // Every node is numbered by its path, so a link to a folder that holds it would make the
    // tree endless, and `find` or `du` could not tell by the numbers that they went round.
    std::string path = parent;
    for (;;) {
        struct stat st;
        if (::stat((path.empty() ? _top : _top + "/" + path).c_str(), &st) == 0 &&
            st.st_dev == folder.st_dev && st.st_ino == folder.st_ino)
            return true;
        if (path.empty())
            return false;
        const size_t slash = path.rfind('/');
        path = slash == std::string::npos ? std::string() : path.substr(0, slash);
    }
}

std::shared_ptr<const FS::Directory> CollectionVolume::listHost(const HostNode& node) {
    const std::string path = hostPath(node);
    DirHandle handle{::opendir(path.c_str())};
    if (!handle.dir)
        fail(path, errno);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(handle.dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    // The host lists in no order of its own; by name, the same every time.
    std::sort(names.begin(), names.end());
    std::vector<FS::Directory::Stored> stored;
    const std::string prefix = node.path.empty() ? "" : node.path + "/";
    for (const std::string& name : names) {
        struct stat st;
        // Links are followed; one that leads nowhere or back to a folder that holds it, and
        // what is neither file nor directory (a FIFO would block its reader), are not shown.
        if (::fstatat(::dirfd(handle.dir), name.c_str(), &st, 0) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (leadsBack(node.path, st))
                continue;
            stored.emplace_back(name, nodeFor(prefix + name, HostKind::Directory),
                                FS::NodeKind::Directory);
        } else if (S_ISREG(st.st_mode) && ImageOpener::Candidate(name)) {
            const FS::NodeId id = nodeFor(prefix + name, HostKind::Image);
            // Until opened, an image is taken for what its name says.
            const HostNode image = hostNode(id);
            const bool plain = image.opened && image.holds == ImageOpener::Kind::Plain;
            stored.emplace_back(name, id, plain ? FS::NodeKind::File : FS::NodeKind::Directory);
        } else if (S_ISREG(st.st_mode)) {
            stored.emplace_back(name, nodeFor(prefix + name, HostKind::File), FS::NodeKind::File);
        }
    }
    return std::make_shared<FS::Directory>(stored);
}

std::shared_ptr<const FS::Directory> CollectionVolume::directory(FS::NodeId id) {
    const Place p = place(id);
    if (p.mount) {
        const std::shared_ptr<const FS::Directory> inner = volume(p.mount)->directory(p.inner);
        std::vector<FS::Directory::Stored> stored;
        stored.reserve(inner->entries().size());
        for (const FS::DirectoryEntry& e : inner->entries())
            stored.emplace_back(e.stored, outer(p.mount, e.id), e.kind, e.types);
        return std::make_shared<FS::Directory>(stored);
    }
    const HostNode node = hostNode(id);
    if (node.kind == HostKind::Directory)
        return listHost(node);
    if (node.kind == HostKind::Image && node.holds == ImageOpener::Kind::Layout) {
        std::vector<FS::Directory::Stored> stored;
        for (unsigned number : node.partitions) {
            const std::string name = std::to_string(number);
            stored.emplace_back(name,
                                nodeFor(node.path + "/" + name, HostKind::Partition, id, number),
                                FS::NodeKind::Directory);
        }
        return std::make_shared<FS::Directory>(stored);
    }
    fail("not a directory: " + node.path, ENOTDIR);
}

std::optional<FS::NodeInfo> CollectionVolume::lookup(FS::NodeId parent, std::string_view name) {
    const Place p = place(parent);
    if (p.mount) {
        std::optional<FS::NodeInfo> found = volume(p.mount)->lookup(p.inner, name);
        if (!found)
            return std::nullopt;
        return outerInfo(p.mount, *found);
    }
    const HostNode node = hostNode(parent);
    if (node.kind == HostKind::Directory) {
        // A name the host holds as it is shown needs no listing, unless it holds a control
        // picture, which another name may show as too; any other is found as the listing
        // shows it.
        const std::string shown(name);
        struct stat st;
        if (!shown.empty() && FS::Directory::ShownName(shown) == shown &&
            shown.find("\xE2\x90") == std::string::npos &&
            ::stat((hostPath(node) + "/" + shown).c_str(), &st) == 0 &&
            (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
            if (S_ISDIR(st.st_mode) && leadsBack(node.path, st))
                return std::nullopt;
            const std::string path = node.path.empty() ? shown : node.path + "/" + shown;
            const HostKind kind = S_ISDIR(st.st_mode)             ? HostKind::Directory
                                  : ImageOpener::Candidate(shown) ? HostKind::Image
                                                                  : HostKind::File;
            return info(nodeFor(path, kind));
        }
    }
    const std::shared_ptr<const FS::Directory> listing = directory(parent);
    const FS::DirectoryEntry* entry = listing->find(name);
    if (!entry)
        return std::nullopt;
    return info(entry->id);
}

std::unique_ptr<FS::OpenFile> CollectionVolume::open(FS::NodeId id) {
    const Place p = place(id);
    if (p.mount) {
        std::shared_ptr<FS::Volume> held = volume(p.mount);
        std::unique_ptr<FS::OpenFile> file = held->open(p.inner);
        return std::make_unique<PinnedFile>(std::move(held), std::move(file));
    }
    const HostNode node = hostNode(id);
    if (node.kind == HostKind::Directory || node.kind == HostKind::Partition ||
        node.holds == ImageOpener::Kind::Layout)
        fail("a directory: " + node.path, EISDIR);
    return std::make_unique<HostFile>(hostPath(node));
}

std::vector<std::string> CollectionVolume::attributeNames(FS::NodeId id) {
    const Place p = place(id);
    if (p.mount)
        return volume(p.mount)->attributeNames(p.inner);
    const HostNode node = hostNode(id);
    if (node.kind == HostKind::Image && node.holds == ImageOpener::Kind::Plain)
        return {kReasonAttribute};
    return {};
}

std::optional<uint64_t> CollectionVolume::attribute(FS::NodeId id, std::string_view name,
                                                    std::string* value) {
    const Place p = place(id);
    if (p.mount)
        return volume(p.mount)->attribute(p.inner, name, value);
    const HostNode node = hostNode(id);
    if (node.kind != HostKind::Image || node.holds != ImageOpener::Kind::Plain ||
        name != kReasonAttribute)
        return std::nullopt;
    if (value)
        *value = node.reason;
    return node.reason.size();
}

FS::VolumeStats CollectionVolume::stats() {
    struct statvfs vfs;
    if (::statvfs(_top.c_str(), &vfs) != 0)
        fail(_top, errno);
    FS::VolumeStats stats;
    stats.blockSize = vfs.f_frsize;
    stats.blocks = vfs.f_blocks;
    stats.files = vfs.f_files;
    stats.freeFiles = 0;
    stats.nameMax = 255;
    return stats;
}

} // namespace Collection
