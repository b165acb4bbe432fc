#include "Pascal/PascalWritableVolume.h"

#include "Device/BlockDevice.h"
#include "FS/Directory.h"
#include "Pascal/Check.h"
#include "Pascal/FileEntry.h"
#include "Pascal/PascalVolume.h"
#include "Pascal/PascalWritableFile.h"
#include "Pascal/TextWriter.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Exception.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/xattr.h>

namespace Pascal {

namespace {

constexpr uint64_t kBlockSize = 512;
constexpr unsigned kFileMode = 0644;
constexpr unsigned kRootMode = 0755;
// What a Pascal volume can hold at most: 65,535 blocks of 512 bytes.
constexpr uint64_t kLargestFile = uint64_t(65535) * kBlockSize;
// The two digits of a Pascal year stand for 1940 to 2039.
constexpr int kFirstYear = 1940;
constexpr int kLastYear = 2039;

using Lock = std::lock_guard<std::mutex>;

[[noreturn]] void fail(const std::string& what, int error) {
    throw Pellix::POSIXException("Pascal: " + what, error);
}

void setTimes(FS::NodeInfo& info, time_t t) {
    info.accessed = t;
    info.modified = t;
    info.changed = t;
}

bool endsWith(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size())
        return false;
    for (size_t i = 0; i < suffix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(name[name.size() - suffix.size() + i])) !=
            suffix[i])
            return false;
    return true;
}

} // namespace

PascalWritableVolume::PascalWritableVolume(std::shared_ptr<Device::BlockDevice> device) {
    if (!device || device->readOnly())
        fail("the image cannot be written", EROFS);
    const CheckReport report = Check::Run(*device);
    if (!report.sound())
        fail("the volume has problems (pellix_pascal --check names them); it can only be "
             "mounted read-only",
             EROFS);
    _volume = VolumeEntry::Open(std::move(device));
    _name = _volume->name();
}

PascalWritableVolume::~PascalWritableVolume() {
    try {
        _volume->sync();
    } catch (const std::exception&) {
        // What could not be made durable was reported by the last sync a caller asked for.
    }
}

unsigned PascalWritableVolume::KindFor(std::string_view name) {
    if (endsWith(name, ".TEXT"))
        return kTextKind;
    if (endsWith(name, ".CODE"))
        return kCodeKind;
    return kDataKind;
}

std::shared_ptr<FileEntry> PascalWritableVolume::fileOf(FS::NodeId id) const {
    for (unsigned i = 0; i < _volume->fileCount(); ++i) {
        std::shared_ptr<FileEntry> file = _volume->fileAtIndex(i);
        if (file && file->inode() == id)
            return file;
    }
    fail("no file " + std::to_string(id), ENOENT);
}

std::shared_ptr<FileEntry> PascalWritableVolume::named(std::string_view name) const {
    return _volume->fileByName(std::string(name).c_str());
}

void PascalWritableVolume::checkRoot(FS::NodeId parent) const {
    if (parent != FS::kRootId)
        fail("a Pascal volume has no subdirectories", ENOTDIR);
}

std::string PascalWritableVolume::shown(FileEntry& file) {
    std::string bytes(file.fileSize(), '\0');
    if (!bytes.empty())
        bytes.resize(file.read(reinterpret_cast<uint8_t*>(bytes.data()),
                               static_cast<unsigned>(bytes.size()), 0));
    return bytes;
}

FS::NodeInfo PascalWritableVolume::describe(FileEntry& file) {
    FS::NodeInfo info;
    info.id = file.inode();
    info.kind = FS::NodeKind::File;
    info.permissions = kFileMode;
    info.links = 1;
    info.size = file.fileSize();
    info.blocks = file.blocks();
    setTimes(info, PascalVolume::UnixTime(file.modification()));
    return info;
}

FS::NodeInfo PascalWritableVolume::rootInfo() {
    FS::NodeInfo info;
    info.id = FS::kRootId;
    info.kind = FS::NodeKind::Directory;
    info.permissions = kRootMode;
    info.links = _volume->fileCount() + 1;
    info.size = uint64_t(_volume->blocks()) * kBlockSize;
    info.blocks = _volume->blocks();
    setTimes(info, PascalVolume::UnixTime(_volume->lastBoot()));
    return info;
}

FS::NodeInfo PascalWritableVolume::info(FS::NodeId id) {
    Lock hold(_lock);
    if (id == FS::kRootId)
        return rootInfo();
    FS::NodeInfo info;
    info.id = id;
    const auto detached = _detached.find(id);
    if (detached != _detached.end()) {
        info.permissions = kFileMode;
        info.links = 0;
        info.size = detached->second.bytes.size();
        setTimes(info, detached->second.modified);
        return info;
    }
    return describe(*fileOf(id));
}

std::shared_ptr<const FS::Directory> PascalWritableVolume::directory(FS::NodeId id) {
    Lock hold(_lock);
    if (id != FS::kRootId) {
        fileOf(id);
        fail("not a directory: " + std::to_string(id), ENOTDIR);
    }
    if (!_listing) {
        std::vector<FS::Directory::Stored> stored;
        for (unsigned i = 0; i < _volume->fileCount(); ++i) {
            std::shared_ptr<FileEntry> file = _volume->fileAtIndex(i);
            stored.push_back(
                {std::string(file->name(), file->nameLength()), file->inode(), FS::NodeKind::File});
        }
        _listing = std::make_shared<const FS::Directory>(stored);
    }
    return _listing;
}

std::unique_ptr<FS::OpenFile> PascalWritableVolume::open(FS::NodeId id) {
    Lock hold(_lock);
    if (id == FS::kRootId)
        fail("the volume directory is a directory", EISDIR);
    if (!_detached.count(id))
        fileOf(id);
    auto file = std::make_unique<PascalWritableFile>(*this, id);
    ++_opened[id];
    return file;
}

void PascalWritableVolume::closed(FS::NodeId id) noexcept {
    Lock hold(_lock);
    auto open = _opened.find(id);
    if (open == _opened.end() || --open->second > 0)
        return;
    _opened.erase(open);
    _detached.erase(id);
}

void PascalWritableVolume::detachIfOpen(const std::shared_ptr<FileEntry>& file) {
    if (!_opened.count(file->inode()))
        return;
    _detached[file->inode()] = {file->fileKind(), shown(*file),
                                PascalVolume::UnixTime(file->modification())};
}

std::vector<std::string> PascalWritableVolume::attributeNames(FS::NodeId id) {
    Lock hold(_lock);
    if (id == FS::kRootId)
        return {};
    const auto detached = _detached.find(id);
    return PascalVolume::AttributeNames(detached != _detached.end() ? detached->second.kind
                                                                    : fileOf(id)->fileKind());
}

std::optional<uint64_t> PascalWritableVolume::attribute(FS::NodeId id, std::string_view name,
                                                        std::string* value) {
    Lock hold(_lock);
    if (id == FS::kRootId)
        return std::nullopt;
    const auto detached = _detached.find(id);
    return PascalVolume::Attribute(
        detached != _detached.end() ? detached->second.kind : fileOf(id)->fileKind(), name, value);
}

FS::VolumeStats PascalWritableVolume::stats() {
    Lock hold(_lock);
    FS::VolumeStats stats;
    stats.blockSize = kBlockSize;
    stats.nameMax = FileEntry::kMaxNameLength;
    stats.blocks = _volume->volumeBlocks();
    // A file that needs more than the run after it moves, or the volume is compacted: every
    // free block can be had.
    stats.freeBlocks = _volume->freeBlocks(true);
    stats.availableBlocks = stats.freeBlocks;
    stats.files = _volume->fileCount();
    stats.freeFiles =
        VolumeEntry::kMaxFiles - std::min<uint64_t>(VolumeEntry::kMaxFiles, stats.files);
    stats.readOnly = false;
    return stats;
}

FS::NodeInfo PascalWritableVolume::create(FS::NodeId parent, std::string_view name, unsigned) {
    Lock hold(_lock);
    checkRoot(parent);
    const std::string stored(name);
    FileEntry::CheckName(stored.c_str());
    if (named(name))
        fail("'" + stored + "' exists", EEXIST);
    // In the largest free run, where it can grow furthest without moving.
    std::shared_ptr<FileEntry> file =
        _volume->create(stored.c_str(), std::max(1u, _volume->maxContiguousBlocks()));
    changed();
    const unsigned kind = KindFor(name);
    try {
        file->setFileKind(kind);
        if (kind == kTextKind)
            store(*file, 0, "");
    } catch (...) {
        // Whole or not at all: a text file with no room for its header page goes again.
        try {
            _volume->unlink(file->name());
        } catch (const std::exception&) {
            // The engine refuses every change after a failed write.
        }
        throw;
    }
    return describe(*file);
}

FS::NodeInfo PascalWritableVolume::mkdir(FS::NodeId parent, std::string_view, unsigned) {
    checkRoot(parent);
    fail("a Pascal volume has no subdirectories", EPERM);
}

void PascalWritableVolume::rmdir(FS::NodeId parent, std::string_view name) {
    Lock hold(_lock);
    checkRoot(parent);
    fail("'" + std::string(name) + "' is " + (named(name) ? "not a directory" : "not there"),
         named(name) ? ENOTDIR : ENOENT);
}

void PascalWritableVolume::unlink(FS::NodeId parent, std::string_view name) {
    Lock hold(_lock);
    checkRoot(parent);
    std::shared_ptr<FileEntry> file = named(name);
    if (!file)
        fail("no '" + std::string(name) + "'", ENOENT);
    const std::string stored(file->name(), file->nameLength());
    detachIfOpen(file);
    try {
        _volume->unlink(stored.c_str());
    } catch (...) {
        _detached.erase(file->inode());
        throw;
    }
    changed();
}

void PascalWritableVolume::rename(FS::NodeId parent, std::string_view name, FS::NodeId newParent,
                                  std::string_view newName) {
    Lock hold(_lock);
    checkRoot(parent);
    checkRoot(newParent);
    const std::string target(newName);
    FileEntry::CheckName(target.c_str());
    std::shared_ptr<FileEntry> file = named(name);
    if (!file)
        fail("no '" + std::string(name) + "'", ENOENT);
    std::shared_ptr<FileEntry> replaced = named(newName);
    if (replaced == file)
        replaced.reset();
    if (replaced)
        detachIfOpen(replaced);
    try {
        _volume->rename(std::string(file->name(), file->nameLength()).c_str(), target.c_str());
    } catch (...) {
        if (replaced)
            _detached.erase(replaced->inode());
        throw;
    }
    changed();
}

void PascalWritableVolume::store(FileEntry& file, uint64_t offset, std::string_view bytes) {
    if (file.fileKind() == kTextKind) {
        TextWriter text(bytes);
        // Whole pages, and the header page the writer counts.
        _volume->makeRoom(file, uint64_t(text.blocks() + 1) / 2 * 2 * kBlockSize);
        file.write(text);
        return;
    }
    if (offset + bytes.size() > kLargestFile)
        fail("no Pascal file reaches " + std::to_string(offset + bytes.size()) + " bytes", EFBIG);
    _volume->makeRoom(file, offset + bytes.size());
    if (!bytes.empty())
        file.write(reinterpret_cast<const uint8_t*>(bytes.data()),
                   static_cast<unsigned>(bytes.size()), static_cast<unsigned>(offset));
}

FS::NodeInfo PascalWritableVolume::setAttributes(FS::NodeId id, const FS::NodeChanges& changes) {
    Lock hold(_lock);
    const unsigned mode = id == FS::kRootId ? kRootMode : kFileMode;
    // Pascal keeps no modes: only the one every file shows is taken.
    if (changes.permissions && (*changes.permissions & 07777) != mode)
        fail("a Pascal volume keeps no modes; every file is " + std::to_string(mode), EPERM);
    if (changes.modified) {
        struct tm tm = {};
        const time_t t = *changes.modified;
        ::localtime_r(&t, &tm);
        if (tm.tm_year + 1900 < kFirstYear || tm.tm_year + 1900 > kLastYear)
            fail("a Pascal date holds the years " + std::to_string(kFirstYear) + " to " +
                     std::to_string(kLastYear),
                 EINVAL);
    }
    if (id == FS::kRootId) {
        if (changes.size)
            fail("the volume directory is a directory", EISDIR);
        // The volume's date is the day it was last booted, which a host does not set.
        return rootInfo();
    }
    std::shared_ptr<FileEntry> file = fileOf(id);
    {
        if (changes.size && *changes.size != file->fileSize()) {
            if (file->fileKind() == kTextKind) {
                const std::string text = shown(*file);
                if (*changes.size > text.size())
                    fail("a text file cannot be lengthened with zero bytes", EINVAL);
                store(*file, 0, std::string_view(text).substr(0, *changes.size));
            } else {
                if (*changes.size > kLargestFile)
                    fail("no Pascal file reaches " + std::to_string(*changes.size) + " bytes",
                         EFBIG);
                _volume->makeRoom(*file, *changes.size);
                file->truncate(static_cast<unsigned>(*changes.size));
            }
        }
        if (changes.modified)
            file->setModification(Date::FromTime(static_cast<long>(*changes.modified)));
    }
    return describe(*file);
}

void PascalWritableVolume::setAttribute(FS::NodeId id, std::string_view name,
                                        std::string_view value, int flags) {
    Lock hold(_lock);
    if (id == FS::kRootId)
        fail("the volume directory has no attributes", ENOTSUP);
    std::shared_ptr<FileEntry> file = fileOf(id);
    if (name != PascalVolume::kFileKindAttribute) {
        // The attributes that follow from the kind are set by setting the kind; setting one
        // to what it already is (a copy between two mounts) changes nothing.
        const std::optional<uint64_t> length =
            PascalVolume::Attribute(file->fileKind(), name, nullptr);
        std::string now;
        if (length && !(flags & XATTR_CREATE)) {
            PascalVolume::Attribute(file->fileKind(), name, &now);
            if (now == value)
                return;
        }
        fail("'" + std::string(name) + "' cannot be set", ENOTSUP);
    }
    if (flags & XATTR_CREATE)
        fail("every file has a kind", EEXIST);
    if (value.size() != 1)
        fail("a file kind is one byte", EINVAL);
    const unsigned kind = static_cast<unsigned char>(value[0]);
    if (kind == file->fileKind())
        return;
    // Text reads decoded, the other kinds raw: a file with contents changes only between kinds
    // that read alike, or its bytes would change under its readers.
    if ((kind == kTextKind) != (file->fileKind() == kTextKind) && file->fileSize() != 0)
        fail("a file with contents cannot change between text and another kind", EINVAL);
    const bool wasText = file->fileKind() == kTextKind;
    file->setFileKind(kind);
    if (kind == kTextKind)
        store(*file, 0, "");
    else if (wasText)
        // An empty text file still holds its header page, which another kind would show.
        file->truncate(0);
}

void PascalWritableVolume::removeAttribute(FS::NodeId id, std::string_view name) {
    Lock hold(_lock);
    if (id == FS::kRootId)
        fail("no '" + std::string(name) + "'", ENODATA);
    if (PascalVolume::Attribute(fileOf(id)->fileKind(), name, nullptr))
        fail("'" + std::string(name) + "' belongs to every file", ENOTSUP);
    fail("no '" + std::string(name) + "'", ENODATA);
}

void PascalWritableVolume::sync() {
    Lock hold(_lock);
    _volume->sync();
}

size_t PascalWritableVolume::read(FS::NodeId id, uint64_t offset, void* buffer, size_t size) {
    Lock hold(_lock);
    const auto detached = _detached.find(id);
    if (detached != _detached.end()) {
        const std::string& bytes = detached->second.bytes;
        if (offset >= bytes.size())
            return 0;
        const size_t n = std::min<uint64_t>(size, bytes.size() - offset);
        std::memcpy(buffer, bytes.data() + offset, n);
        return n;
    }
    std::shared_ptr<FileEntry> file = fileOf(id);
    if (offset >= file->fileSize())
        return 0;
    const unsigned n = static_cast<unsigned>(std::min<uint64_t>(size, file->fileSize() - offset));
    return file->read(static_cast<uint8_t*>(buffer), n, static_cast<unsigned>(offset));
}

size_t PascalWritableVolume::write(FS::NodeId id, uint64_t offset, const void* data, size_t size) {
    Lock hold(_lock);
    const std::string_view bytes(static_cast<const char*>(data), size);
    const auto detached = _detached.find(id);
    if (detached != _detached.end()) {
        std::string& held = detached->second.bytes;
        if (offset + size > kLargestFile)
            fail("no Pascal file reaches " + std::to_string(offset + size) + " bytes", EFBIG);
        if (held.size() < offset + size)
            held.resize(offset + size, '\0');
        held.replace(offset, size, bytes);
        detached->second.modified = ::time(nullptr);
        return size;
    }
    std::shared_ptr<FileEntry> file = fileOf(id);
    if (file->fileKind() != kTextKind) {
        store(*file, offset, bytes);
        return size;
    }
    std::string text = shown(*file);
    if (offset > text.size())
        fail("a text file cannot hold the zero bytes a gap would leave", EINVAL);
    text.replace(offset, std::min<uint64_t>(size, text.size() - offset), bytes);
    store(*file, 0, text);
    return size;
}

uint64_t PascalWritableVolume::size(FS::NodeId id) {
    Lock hold(_lock);
    const auto detached = _detached.find(id);
    if (detached != _detached.end())
        return detached->second.bytes.size();
    return fileOf(id)->fileSize();
}

} // namespace Pascal
