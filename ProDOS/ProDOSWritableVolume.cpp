#include "ProDOS/ProDOSWritableVolume.h"

#include "Device/BlockDevice.h"
#include "FS/NapsName.h"
#include "Pellix/Exception.h"
#include "ProDOS/EntryAttributes.h"
#include "ProDOS/FileName.h"
#include "ProDOS/ProDOSWritableFile.h"
#include "ProDOS/VolumeEntry.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/xattr.h>

namespace ProDOS {

namespace {

constexpr uint64_t kBlockSize = 512;
constexpr unsigned kHeaderOffset = 4;
constexpr unsigned kPlainType = 0x06;

// The access bits a change of mode touches: read, and write with rename and destroy (all
// three go together, as ProDOS programs lock and unlock a file).
constexpr unsigned kReadAccess = 0x01;
constexpr unsigned kWriteAccess = 0xC2;

using FS::kForkBit;
using Lock = std::lock_guard<std::recursive_mutex>;

[[noreturn]] void fail(const std::string& what, int error) {
    throw Pellix::POSIXException("ProDOS: " + what, error);
}

unsigned accessOf(unsigned permissions, unsigned access) {
    access = (permissions & 0222) ? (access | kWriteAccess) : (access & ~kWriteAccess);
    access = (permissions & 0444) ? (access | kReadAccess) : (access & ~kReadAccess);
    return access;
}

bool locked(const EntryInfo& e) {
    return !(e.access & 0x02);
}

bool typesMatch(const ProDOSWritableVolume::Meant& meant, const EntryInfo& e) {
    return (!meant.fileType || *meant.fileType == e.fileType) &&
           (!meant.auxType || *meant.auxType == e.auxType);
}

// The blocks a fork of `size` bytes can take at most: its data, its index blocks, and a
// master index.
uint64_t blocksFor(uint64_t size) {
    const uint64_t data = (size + kBlockSize - 1) / kBlockSize;
    return data + (data + 255) / 256 + 1;
}

} // namespace

ProDOSWritableVolume::ProDOSWritableVolume(std::shared_ptr<Device::BlockDevice> device)
    : _writer(std::make_unique<VolumeWriter>(device)), _device(std::move(device)) {
    if (!_writer->writable()) {
        if (_device->readOnly())
            fail("the image cannot be written", EROFS);
        fail("the volume has problems (pellix --check names them); it can only be mounted "
             "read-only",
             EROFS);
    }
    uint8_t block[kBlockSize];
    _device->read(VolumeWriter::kVolumeDirectory, block);
    VolumeEntry header{};
    header.Load(block + kHeaderOffset);
    _name.assign(header.name, header.nameLength);
}

ProDOSWritableVolume::~ProDOSWritableVolume() {
    try {
        _writer->sync();
    } catch (const std::exception&) {
        // What could not be made durable was reported by the last sync a caller asked for.
    }
}

ProDOSWritableVolume::Meant ProDOSWritableVolume::Parse(std::string_view name) {
    const std::optional<FS::NapsName> naps = FS::NapsName::Parse(name);
    if (!naps)
        return Meant{std::string(name), {}, {}, false};
    return Meant{std::string(naps->base), naps->fileType, naps->auxType, naps->resourceFork};
}

FS::NodeId ProDOSWritableVolume::idOf(unsigned address) {
    auto mapped = _idOf.find(address);
    if (mapped != _idOf.end())
        return mapped->second;
    if (!_addressOf.count(address) && !_retired.count(address))
        return address;
    const FS::NodeId fresh = _nextFresh++;
    _idOf[address] = fresh;
    _addressOf[fresh] = address;
    return fresh;
}

unsigned ProDOSWritableVolume::addressOf(FS::NodeId id) {
    id &= ~kForkBit;
    auto detached = _detached.find(id);
    if (detached != _detached.end())
        return detached->second;
    auto mapped = _addressOf.find(id);
    if (mapped != _addressOf.end())
        return mapped->second;
    if (id == FS::kRootId || id > UINT32_MAX || _retired.count(id) || _idOf.count(id))
        fail("node " + std::to_string(id) + " is gone", ENOENT);
    return static_cast<unsigned>(id);
}

void ProDOSWritableVolume::retire(FS::NodeId id, unsigned address) {
    _idOf.erase(address);
    _addressOf.erase(id);
    _retired.insert(id);
    _made.erase(id);
}

bool ProDOSWritableVolume::dataHalfToCome(FS::NodeId id, const EntryInfo& e) const {
    const auto made = _made.find(id);
    return made != _made.end() && made->second.fork && !made->second.data && e.dataEof == 0;
}

Through ProDOSWritableVolume::throughOf(FS::NodeId id) const {
    const FS::NodeId file = id & ~kForkBit;
    return _made.count(file) && isOpen(file) ? Through::Handle : Through::Name;
}

void ProDOSWritableVolume::giveAccess(const EntryInfo& e, unsigned permissions) {
    const unsigned access = accessOf(permissions, e.access);
    if (access == e.access)
        return;
    Metadata metadata;
    metadata.access = access;
    _writer->setMetadata(e.address, metadata);
}

unsigned ProDOSWritableVolume::directoryKey(FS::NodeId id) {
    if (id == FS::kRootId)
        return VolumeWriter::kVolumeDirectory;
    if (id & kForkBit)
        fail("a resource fork is not a directory", ENOTDIR);
    const EntryInfo e = _writer->stat(addressOf(id));
    if (!e.isDirectory)
        fail("'" + e.name + "' is not a directory", ENOTDIR);
    return e.keyPointer;
}

void ProDOSWritableVolume::changed(unsigned directory) {
    _listings.erase(directory);
}

FS::NodeInfo ProDOSWritableVolume::describe(FS::NodeId id, const EntryInfo& e) {
    FS::NodeInfo info;
    info.id = id;
    // As the read-only volume shows them: the creation date stands for the change time.
    info.accessed = e.modified;
    info.modified = e.modified;
    info.changed = e.created;
    info.blocks = e.blocksUsed;
    if (e.isDirectory) {
        info.kind = FS::NodeKind::Directory;
        info.permissions = EntryAttributes::Permissions(e.access, true);
        info.links = 2;
        info.size = uint64_t{e.blocksUsed} * kBlockSize;
        return info;
    }
    info.kind = FS::NodeKind::File;
    info.permissions = EntryAttributes::Permissions(e.access, false);
    info.size = (id & kForkBit) ? e.resourceEof : e.dataEof;
    return info;
}

FS::NodeInfo ProDOSWritableVolume::rootInfo() {
    uint8_t block[kBlockSize];
    _device->read(VolumeWriter::kVolumeDirectory, block);
    VolumeEntry header{};
    header.Load(block + kHeaderOffset);
    FS::NodeInfo info;
    info.id = FS::kRootId;
    info.kind = FS::NodeKind::Directory;
    info.permissions = EntryAttributes::Permissions(header.access, true);
    info.links = header.fileCount + 1;
    info.blocks = 4;
    info.size = info.blocks * kBlockSize;
    info.accessed = header.modification;
    info.modified = header.modification;
    info.changed = header.creation;
    return info;
}

FS::NodeInfo ProDOSWritableVolume::info(FS::NodeId id) {
    Lock hold(_lock);
    if (id == FS::kRootId)
        return rootInfo();
    const EntryInfo e = _writer->stat(addressOf(id));
    if ((id & kForkBit) && !e.hasResourceFork)
        fail("'" + e.name + "' has no resource fork", ENOENT);
    FS::NodeInfo node = describe(id, e);
    if (_detached.count(id & ~kForkBit))
        node.links = 0;
    return node;
}

std::shared_ptr<const FS::Directory> ProDOSWritableVolume::directory(FS::NodeId id) {
    Lock hold(_lock);
    const unsigned key = directoryKey(id);
    auto found = _listings.find(key);
    if (found != _listings.end())
        return found->second;
    std::vector<FS::Directory::Stored> stored;
    // A data half still to come is found once its data fork is written, which no change of the
    // directory marks: a listing that hides one is not kept.
    bool keep = true;
    for (const EntryInfo& e : _writer->list(key)) {
        const FS::NodeId id = idOf(e.address);
        if (e.isDirectory) {
            stored.push_back({e.name, id, FS::NodeKind::Directory});
            continue;
        }
        const bool toCome = dataHalfToCome(id, e);
        keep = keep && !toCome;
        stored.push_back({e.name, id, FS::NodeKind::File,
                          FS::ListedTypes{e.fileType, e.auxType, e.hasResourceFork, !toCome}});
    }
    auto listing = std::make_shared<const FS::Directory>(stored);
    if (keep)
        _listings.emplace(key, listing);
    return listing;
}

std::optional<EntryInfo> ProDOSWritableVolume::find(unsigned directory, const Meant& meant) {
    if (FileName::Test(meant.name) != 0)
        return std::nullopt;
    std::optional<EntryInfo> e = _writer->lookup(directory, meant.name);
    if (!e || !typesMatch(meant, *e) || (meant.resourceFork && !e->hasResourceFork))
        return std::nullopt;
    if ((meant.fileType || meant.resourceFork) && e->isDirectory)
        return std::nullopt;
    // The data half of a file made from its resource fork does not exist yet under its typed
    // name, so that copying tools create it (and find nothing in their way) rather than open a
    // file the fork's mode may have locked.
    if (meant.fileType && !meant.resourceFork && dataHalfToCome(idOf(e->address), *e))
        return std::nullopt;
    return e;
}

std::optional<FS::NodeInfo> ProDOSWritableVolume::lookup(FS::NodeId parent, std::string_view name) {
    Lock hold(_lock);
    const unsigned key = directoryKey(parent);
    const Meant meant = Parse(name);
    const std::optional<EntryInfo> e = find(key, meant);
    if (!e)
        return std::nullopt;
    const FS::NodeId id = idOf(e->address);
    return describe(meant.resourceFork ? id | kForkBit : id, *e);
}

std::unique_ptr<FS::OpenFile> ProDOSWritableVolume::open(FS::NodeId id) {
    Lock hold(_lock);
    if (id == FS::kRootId)
        fail("the volume directory is a directory", EISDIR);
    const EntryInfo e = _writer->stat(addressOf(id));
    if (e.isDirectory)
        fail("'" + e.name + "' is a directory", EISDIR);
    if ((id & kForkBit) && !e.hasResourceFork)
        fail("'" + e.name + "' has no resource fork", ENOENT);
    auto file = std::make_unique<ProDOSWritableFile>(*this, id);
    ++_opened[id];
    return file;
}

bool ProDOSWritableVolume::isOpen(FS::NodeId id) const {
    return _opened.count(id & ~kForkBit) != 0 || _opened.count(id | kForkBit) != 0;
}

void ProDOSWritableVolume::closed(FS::NodeId id) noexcept {
    Lock hold(_lock);
    auto open = _opened.find(id);
    if (open == _opened.end() || --open->second > 0)
        return;
    _opened.erase(open);
    id &= ~kForkBit;
    if (isOpen(id))
        return;
    auto detached = _detached.find(id);
    if (detached == _detached.end())
        return;
    const unsigned address = detached->second;
    _detached.erase(detached);
    try {
        _writer->release(address);
    } catch (const std::exception&) {
        // Its blocks stay marked used: leaked, which the check allows.
    }
}

void ProDOSWritableVolume::removeResourceFork(FS::NodeId id, unsigned address) {
    // A fork's blocks cannot outlive it as a removed file's do: an open handle would go on
    // reading and writing whatever fork the file is given next.
    if (_opened.count(id | kForkBit))
        fail("the resource fork is open", EBUSY);
    _writer->removeResourceFork(address);
    // A file made from its fork half no longer waits for its data half: without the fork it is
    // a plain file, found under its typed data name.
    _made.erase(id & ~kForkBit);
}

std::vector<std::string> ProDOSWritableVolume::attributeNames(FS::NodeId id) {
    Lock hold(_lock);
    if (id == FS::kRootId || (id & kForkBit))
        return {};
    const EntryInfo e = _writer->stat(addressOf(id));
    if (e.isDirectory)
        return {};
    return EntryAttributes::Names(e.fileType, e.auxType, e.hasResourceFork);
}

std::optional<uint64_t> ProDOSWritableVolume::attribute(FS::NodeId id, std::string_view name,
                                                        std::string* value) {
    Lock hold(_lock);
    if (id == FS::kRootId || (id & kForkBit))
        return std::nullopt;
    const unsigned address = addressOf(id);
    const EntryInfo e = _writer->stat(address);
    if (e.isDirectory)
        return std::nullopt;
    if (name == EntryAttributes::kResourceFork) {
        if (!e.hasResourceFork)
            return std::nullopt;
        if (value) {
            value->assign(e.resourceEof, '\0');
            const size_t n = _writer->read(address, VolumeWriter::kResourceFork, 0, value->data(),
                                           e.resourceEof);
            value->resize(n);
        }
        return e.resourceEof;
    }
    std::array<uint8_t, EntryAttributes::kFinderInfoSize> stored{};
    const bool finder = name == EntryAttributes::kFinderInfo && e.hasResourceFork;
    if (finder)
        stored = _writer->finderInfo(address);
    std::optional<std::string> found =
        EntryAttributes::Value(name, e.fileType, e.auxType, finder ? stored.data() : nullptr);
    if (!found)
        return std::nullopt;
    const uint64_t length = found->size();
    if (value)
        *value = std::move(*found);
    return length;
}

FS::VolumeStats ProDOSWritableVolume::stats() {
    FS::VolumeStats stats;
    stats.blockSize = kBlockSize;
    stats.blocks = _writer->totalBlocks();
    stats.freeBlocks = _writer->freeBlocks();
    stats.availableBlocks = stats.freeBlocks;
    stats.files = 0;
    stats.freeFiles = 0xFFFFFFFFu;
    stats.nameMax = FileName::kMaxLength;
    stats.readOnly = false;
    return stats;
}

// The image changed under the mount, which takes no more changes: what it lists is read again.
void ProDOSWritableVolume::refresh() {
    Lock hold(_lock);
    _listings.clear();
}

FS::NodeInfo ProDOSWritableVolume::create(FS::NodeId parent, std::string_view name,
                                          unsigned permissions) {
    Lock hold(_lock);
    const unsigned key = directoryKey(parent);
    const Meant meant = Parse(name);
    FileName::Validate(meant.name);
    NewEntry attributes;
    attributes.fileType = meant.fileType.value_or(kPlainType);
    attributes.auxType = meant.auxType.value_or(0);
    // The mode binds the opens to come, not the creating one: the writer never asks for the
    // write bit, so a file made locked is still written through the handle that made it.
    attributes.access = accessOf(permissions, 0xE3);
    std::optional<EntryInfo> e = _writer->lookup(key, meant.name);
    if (!meant.resourceFork) {
        // The data half of a file this mount made from its resource fork (its typed name, which
        // no lookup finds meanwhile) comes to that file, with this mode, as long as nothing
        // wrote its data fork.
        if (e && meant.fileType && !e->isDirectory && typesMatch(meant, *e) &&
            dataHalfToCome(idOf(e->address), *e)) {
            const FS::NodeId id = idOf(e->address);
            giveAccess(*e, permissions);
            _made[id].data = true;
            changed(key);
            return describe(id, _writer->stat(e->address));
        }
        const EntryInfo made = _writer->create(key, meant.name, attributes);
        changed(key);
        const FS::NodeId id = idOf(made.address);
        _made[id] = Halves{true, false};
        return describe(id, made);
    }
    // A resource fork comes to the file of that name: an existing one of those types, or a
    // new one made for it.
    bool made = false;
    if (e) {
        if (e->isDirectory)
            fail("'" + e->name + "' is a directory", EISDIR);
        if (e->hasResourceFork || !typesMatch(meant, *e))
            fail("'" + std::string(name) + "' exists", EEXIST);
        // A locked file takes no new fork, but for the other half of one this mount is making
        // (the half made first may have had a read-only mode), which then gives its mode.
        const auto making = _made.find(idOf(e->address));
        const bool otherHalf = making != _made.end() && !making->second.fork;
        if (locked(*e) && !otherHalf)
            fail("'" + e->name + "' is locked", EACCES);
        if (otherHalf) {
            _writer->addResourceFork(e->address, Through::Handle);
            making->second.fork = true;
            changed(key);
            const EntryInfo now = _writer->stat(e->address);
            giveAccess(now, permissions);
            return describe(idOf(now.address) | kForkBit, _writer->stat(e->address));
        }
    } else {
        e = _writer->create(key, meant.name, attributes);
        made = true;
        changed(key);
    }
    try {
        // A file this request makes, with whatever mode it asked for.
        _writer->addResourceFork(e->address, made ? Through::Handle : Through::Name);
    } catch (...) {
        if (made) {
            try {
                _writer->unlink(key, meant.name);
            } catch (const std::exception&) {
            }
        }
        throw;
    }
    changed(key);
    const EntryInfo now = _writer->stat(e->address);
    const FS::NodeId id = idOf(now.address);
    if (made)
        _made[id] = Halves{false, true};
    return describe(id | kForkBit, now);
}

FS::NodeInfo ProDOSWritableVolume::mkdir(FS::NodeId parent, std::string_view name,
                                         unsigned permissions) {
    Lock hold(_lock);
    const unsigned key = directoryKey(parent);
    NewEntry attributes;
    attributes.fileType = 0x0F;
    attributes.access = accessOf(permissions, 0xE3);
    const EntryInfo e = _writer->mkdir(key, std::string(name), attributes);
    changed(key);
    return describe(idOf(e.address), e);
}

void ProDOSWritableVolume::unlink(FS::NodeId parent, std::string_view name) {
    Lock hold(_lock);
    const unsigned key = directoryKey(parent);
    const Meant meant = Parse(name);
    const std::optional<EntryInfo> e = find(key, meant);
    if (!e)
        fail("no '" + std::string(name) + "'", ENOENT);
    if (e->isDirectory)
        fail("'" + e->name + "' is a directory", EISDIR);
    if (meant.resourceFork) {
        changed(key);
        removeResourceFork(idOf(e->address), e->address);
        return;
    }
    const FS::NodeId id = idOf(e->address);
    // Open, the file lives on without its name until its last opener closes it.
    if (isOpen(id))
        _detached[id] = _writer->detach(key, e->name);
    else
        _writer->unlink(key, e->name);
    retire(id, e->address);
    changed(key);
}

void ProDOSWritableVolume::rmdir(FS::NodeId parent, std::string_view name) {
    Lock hold(_lock);
    const unsigned key = directoryKey(parent);
    const std::optional<EntryInfo> e = find(key, Meant{std::string(name), {}, {}, false});
    if (!e)
        fail("no '" + std::string(name) + "'", ENOENT);
    const FS::NodeId id = idOf(e->address);
    _writer->rmdir(key, e->name);
    retire(id, e->address);
    changed(key);
    changed(e->keyPointer);
}

void ProDOSWritableVolume::rename(FS::NodeId parent, std::string_view name, FS::NodeId newParent,
                                  std::string_view newName) {
    Lock hold(_lock);
    const unsigned from = directoryKey(parent);
    const unsigned to = directoryKey(newParent);
    const Meant source = Parse(name);
    const Meant target = Parse(newName);
    if (source.resourceFork || target.resourceFork)
        fail("a resource fork moves only with its file", EINVAL);
    FileName::Validate(target.name);
    const std::optional<EntryInfo> moving = find(from, source);
    if (!moving)
        fail("no '" + std::string(name) + "'", ENOENT);
    if (target.fileType && moving->isDirectory)
        fail("a directory has no file type to give", EINVAL);
    const std::optional<EntryInfo> replaced = _writer->lookup(to, target.name);
    const FS::NodeId id = idOf(moving->address);
    const std::optional<FS::NodeId> replacedId =
        replaced && replaced->address != moving->address
            ? std::optional<FS::NodeId>(idOf(replaced->address))
            : std::nullopt;

    // The types a suffix gives go in with the name, in the one entry that carries it.
    Metadata types;
    types.fileType = target.fileType;
    types.auxType = target.auxType;
    unsigned detached = 0;
    const EntryInfo moved =
        _writer->rename(from, moving->name, to, target.name,
                        replacedId && isOpen(*replacedId) ? &detached : nullptr, types);
    if (detached)
        _detached[*replacedId] = detached;
    if (replacedId)
        retire(*replacedId, replaced->address);
    if (moved.address != moving->address) {
        if (_idOf.count(moving->address) && _idOf[moving->address] == id)
            _idOf.erase(moving->address);
        _addressOf.erase(id);
        if (moved.address != id) {
            _addressOf[id] = moved.address;
            _idOf[moved.address] = id;
        } else {
            _idOf.erase(moved.address);
        }
    }
    changed(from);
    changed(to);
}

FS::NodeInfo ProDOSWritableVolume::setAttributes(FS::NodeId id, const FS::NodeChanges& changes) {
    Lock hold(_lock);
    if (id == FS::kRootId) {
        // The volume directory's dates and access stay as they are: nothing to refuse.
        if (changes.size)
            fail("the volume directory is a directory", EISDIR);
        return rootInfo();
    }
    const unsigned address = addressOf(id);
    const EntryInfo e = _writer->stat(address);
    if (changes.size) {
        if (e.isDirectory)
            fail("'" + e.name + "' is a directory", EISDIR);
        if ((id & kForkBit) && !e.hasResourceFork)
            fail("'" + e.name + "' has no resource fork", ENOENT);
    }
    const Through through = throughOf(id);
    Metadata metadata;
    if (changes.permissions)
        metadata.access = accessOf(*changes.permissions, e.access);
    metadata.modified = changes.modified;
    if (changes.size) {
        _writer->truncate(address,
                          (id & kForkBit) ? VolumeWriter::kResourceFork : VolumeWriter::kDataFork,
                          *changes.size, through);
        if (!metadata.modified)
            metadata.modified = ::time(nullptr);
    }
    if (metadata.access || metadata.modified)
        _writer->setMetadata(address, metadata, through);
    return describe(id, _writer->stat(address));
}

void ProDOSWritableVolume::setResourceFork(unsigned address, std::string_view value, bool exists,
                                           Through through) {
    if (value.size() > 0xFFFFFF)
        fail("a fork holds at most 16 MiB - 1", EFBIG);
    const EntryInfo e = _writer->stat(address);
    // The old fork goes before the new one is written, so the room is counted first, and
    // generously (one block more than the most a fork of that size can take, for the block the
    // writer takes while the fork changes its kind): only the old fork's own blocks but its key
    // come free, a new fork needs two blocks more (the file's key and its own).
    const uint64_t need = blocksFor(value.size()) + 1 + (exists ? 0 : 2);
    const uint64_t room = uint64_t(_writer->freeBlocks()) +
                          (exists && e.resourceBlocks > 0 ? e.resourceBlocks - 1 : 0);
    if (need > room)
        fail("no room for the resource fork", ENOSPC);
    if (exists)
        _writer->truncate(address, VolumeWriter::kResourceFork, 0, through);
    else
        _writer->addResourceFork(address, through);
    try {
        _writer->write(address, VolumeWriter::kResourceFork, 0, value.data(), value.size(),
                       through);
    } catch (const Pellix::Exception& e) {
        if (e.error() != ENOSPC)
            throw;
        if (!exists)
            _writer->removeResourceFork(address, through);
        fail("no room for the resource fork", ENOSPC);
    }
}

void ProDOSWritableVolume::setAttribute(FS::NodeId id, std::string_view name,
                                        std::string_view value, int flags) {
    Lock hold(_lock);
    if (id == FS::kRootId || (id & kForkBit))
        fail("no attributes here", ENOTSUP);
    const unsigned address = addressOf(id);
    const EntryInfo e = _writer->stat(address);
    if (e.isDirectory)
        fail("a directory has no attributes", ENOTSUP);
    const Through through = throughOf(id);
    // The listing shows the types and whether there is a fork.
    changed(e.directory);
    const bool isFork = name == EntryAttributes::kResourceFork;
    const bool isType = name == EntryAttributes::kFileType || name == EntryAttributes::kAuxType;
    const bool isFinder = name == EntryAttributes::kFinderInfo;
    if (!isFork && !isType && !isFinder) {
        // The attributes that follow from the types are set by setting the types; setting one
        // to what it already is (a copy between two mounts) changes nothing.
        const std::optional<std::string> derived =
            EntryAttributes::Value(name, e.fileType, e.auxType, nullptr);
        if (derived && *derived == value && !(flags & XATTR_CREATE))
            return;
        fail("'" + std::string(name) + "' cannot be set", ENOTSUP);
    }
    const bool exists = !isFork || e.hasResourceFork;
    if ((flags & XATTR_CREATE) && exists)
        fail("'" + std::string(name) + "' exists", EEXIST);
    if ((flags & XATTR_REPLACE) && !exists)
        fail("no '" + std::string(name) + "'", ENODATA);

    if (isFork) {
        setResourceFork(address, value, exists, through);
        return;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
    Metadata metadata;
    if (name == EntryAttributes::kFileType) {
        if (value.size() != 1)
            fail("a file type is one byte", EINVAL);
        metadata.fileType = bytes[0];
        _writer->setMetadata(address, metadata, through);
        return;
    }
    if (name == EntryAttributes::kAuxType) {
        if (value.size() != 2)
            fail("an aux type is two bytes, low byte first", EINVAL);
        metadata.auxType = unsigned{bytes[0]} | unsigned{bytes[1]} << 8;
        _writer->setMetadata(address, metadata, through);
        return;
    }
    if (value.size() != EntryAttributes::kFinderInfoSize)
        fail("Finder information is 32 bytes", EINVAL);
    std::array<uint8_t, EntryAttributes::kFinderInfoSize> info{};
    std::memcpy(info.data(), bytes, info.size());
    if (e.hasResourceFork) {
        _writer->setFinderInfo(address, info, through);
        return;
    }
    // A plain file keeps no Finder information: what its types already say is accepted, and
    // a ProDOS type and creator ('p', type, aux type, "pdos", nothing after) set the types.
    if (EntryAttributes::Value(name, e.fileType, e.auxType, nullptr) == std::string(value))
        return;
    static const uint8_t kZero[24] = {};
    if (bytes[0] == 'p' && std::memcmp(bytes + 4, "pdos", 4) == 0 &&
        std::memcmp(bytes + 8, kZero, sizeof kZero) == 0) {
        metadata.fileType = bytes[1];
        metadata.auxType = unsigned{bytes[2]} << 8 | bytes[3];
        _writer->setMetadata(address, metadata, through);
        return;
    }
    // Anything else needs the extended entry, which a file with a resource fork has.
    _writer->addResourceFork(address, through);
    try {
        _writer->setFinderInfo(address, info, through);
    } catch (...) {
        try {
            _writer->removeResourceFork(address, through);
        } catch (const std::exception&) {
        }
        throw;
    }
}

void ProDOSWritableVolume::removeAttribute(FS::NodeId id, std::string_view name) {
    Lock hold(_lock);
    if (id == FS::kRootId || (id & kForkBit))
        fail("no attributes here", ENODATA);
    const unsigned address = addressOf(id);
    const EntryInfo e = _writer->stat(address);
    if (!e.isDirectory && name == EntryAttributes::kResourceFork) {
        if (!e.hasResourceFork)
            fail("no resource fork", ENODATA);
        changed(e.directory);
        removeResourceFork(id, address);
        return;
    }
    if (!e.isDirectory && EntryAttributes::Value(name, e.fileType, e.auxType, nullptr))
        fail("'" + std::string(name) + "' belongs to every file", ENOTSUP);
    fail("no '" + std::string(name) + "'", ENODATA);
}

void ProDOSWritableVolume::sync() {
    _writer->sync();
}

size_t ProDOSWritableVolume::readFork(FS::NodeId id, uint64_t offset, void* buffer, size_t size) {
    Lock hold(_lock);
    return _writer->read(addressOf(id),
                         (id & kForkBit) ? VolumeWriter::kResourceFork : VolumeWriter::kDataFork,
                         offset, buffer, size);
}

size_t ProDOSWritableVolume::writeFork(FS::NodeId id, uint64_t offset, const void* data,
                                       size_t size) {
    Lock hold(_lock);
    // Through a handle: its opening checked the lock.
    return _writer->write(addressOf(id),
                          (id & kForkBit) ? VolumeWriter::kResourceFork : VolumeWriter::kDataFork,
                          offset, data, size, Through::Handle);
}

uint64_t ProDOSWritableVolume::forkSize(FS::NodeId id) {
    Lock hold(_lock);
    const EntryInfo e = _writer->stat(addressOf(id));
    return (id & kForkBit) ? e.resourceEof : e.dataEof;
}

void ProDOSWritableVolume::touch(FS::NodeId id) {
    Lock hold(_lock);
    Metadata metadata;
    metadata.modified = ::time(nullptr);
    _writer->setMetadata(addressOf(id), metadata, Through::Handle);
}

} // namespace ProDOS
