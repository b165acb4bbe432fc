#include "bin/common/FuseLayer.h"

#include "FS/UserNames.h"
#include "Pellix/Exception.h"
#include "Pellix/Log.h"
#include "Pellix/Printable.h"
#include "bin/common/Reply.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace Daemon {

namespace {

using Pellix::Log;

// Narrows a number for the %u and %x of the trace lines, keeping the low 32 bits: 4294967297 is
// shown as 1. It is for display only; the requests themselves use the full number.
unsigned shown(uint64_t ino) {
    return static_cast<unsigned>(ino);
}

// Hands a handle to the kernel; when the reply cannot be delivered (the opener was interrupted)
// no release will come, so the handle goes at once.
template <class T>
void replyOpen(fuse_req_t req, fuse_file_info* fi, HandleTable<T>& table,
               std::shared_ptr<T> handle) {
    // The handle must be in the table, and its number in fi, before the reply goes out: the reply
    // carries fi, and another thread may get a request for that handle as soon as the kernel has
    // it.
    fi->fh = table.add(std::move(handle));
    if (fuse_reply_open(req, fi) != 0)
        table.remove(fi->fh);
}

} // namespace

// Builds the whole stat from the node's info, so getattr, setattr and entry replies agree with
// each other. Fields not set below stay zero, among them the nanosecond parts of the times.
void fillStat(const FS::NodeInfo& info, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    // The mount's files are the user's who mounted it: a copy keeping owners (cp -a, rsync -a)
    // may then set what it reads. Asked once: the daemon never changes who it runs as.
    static const uid_t user = ::getuid();
    static const gid_t group = ::getgid();
    st->st_uid = user;
    st->st_gid = group;
    st->st_ino = info.id;
    // Whatever is not a directory is shown as a regular file. The type bits are joined to the
    // permissions, so a directory with 0755 becomes 040755.
    st->st_mode = (info.kind == FS::NodeKind::Directory ? S_IFDIR : S_IFREG) | info.permissions;
    st->st_nlink = info.links;
    st->st_size = static_cast<off_t>(info.size);
    st->st_blocks = static_cast<blkcnt_t>(info.blocks);
    st->st_blksize = 512;
    st->st_atime = info.accessed;
    st->st_mtime = info.modified;
    st->st_ctime = info.changed;
}

FuseLayer::FuseLayer(FS::Volume& volume, Presentation presentation, const std::string& image)
    : _volume(volume), _presentation(presentation),
      _watch(image.empty() ? nullptr : std::make_unique<ImageWatch>(image)), _image(image) {
    if (remembers())
        _kernel.rememberNode(FUSE_ROOT_ID);
    _volume.watchNames([this](FS::NodeId parent, const std::string& name) {
        if (timeout() > 0)
            _kernel.dropEntry(parent, name);
    });
}

bool FuseLayer::watch(bool force) {
    if (!_watch)
        return false;
    // A request that looks while another refreshes waits until the refresh is whole, rather
    // than answer from what is being dropped; one that need not look now gives way to a
    // change under way, which looks itself.
    std::unique_lock<std::mutex> hold(_watching, std::defer_lock);
    if (force)
        hold.lock();
    else if (!hold.try_lock())
        return false;
    return look(force);
}

bool FuseLayer::look(bool force) {
    if (!_watch || !_watch->changed(force))
        return false;
    if (_volume.writable() && !_frozen.exchange(true))
        Log::Error("%s: the image was changed by another program while mounted writable; no "
                   "more changes are taken (unmount, check the image, and mount it again)\n",
                   Pellix::Printable(_image).c_str());
    _volume.refresh();
    if (remembers()) {
        _kernel.dropAll();
        _kernel.rememberNode(FUSE_ROOT_ID);
    }
    return true;
}

template <class Work> void FuseLayer::change(Work&& work) {
    std::lock_guard<std::mutex> hold(_watching);
    look(true);
    if (_frozen)
        throw Pellix::POSIXException("FuseLayer: the image was changed by another program", EROFS);
    struct Settle {
        ImageWatch* watch;
        ~Settle() {
            if (watch)
                watch->settle();
        }
    } settle{_watch.get()};
    work();
}

// Relies on the session having been created with a FuseLayer pointer as its user data; the cast
// checks nothing.
FuseLayer& FuseLayer::of(fuse_req_t req) {
    return *static_cast<FuseLayer*>(fuse_req_userdata(req));
}

const fuse_lowlevel_ops& FuseLayer::Operations(bool writable) {
    static const fuse_lowlevel_ops operations = [] {
        fuse_lowlevel_ops ops;
        std::memset(&ops, 0, sizeof ops);
        ops.lookup = lookup;
        ops.getattr = getattr;
        ops.opendir = opendir;
        ops.readdir = readdir;
        ops.releasedir = releasedir;
        ops.open = open;
        ops.read = read;
        ops.release = release;
        ops.statfs = statfs;
        ops.listxattr = listxattr;
        ops.getxattr = getxattr;
        ops.create = create;
        ops.mknod = mknod;
        ops.mkdir = mkdir;
        ops.unlink = unlink;
        ops.rmdir = rmdir;
        ops.rename = renameOperation<rename>();
        ops.link = link;
        ops.symlink = symlink;
        ops.setattr = setattr;
        ops.write = write;
        ops.flush = flush;
        ops.fsync = fsync;
        ops.fsyncdir = fsyncdir;
        ops.setxattr = setxattr;
        ops.removexattr = removexattr;
        ops.destroy = destroy;
        return ops;
    }();
    static const fuse_lowlevel_ops readOnly = [] {
        fuse_lowlevel_ops ops = operations;
        ops.flush = nullptr;
        return ops;
    }();
    return writable ? operations : readOnly;
}

void FuseLayer::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (Log::Tracing())
        Log::Trace("lookup: %u %s\n", shown(parent), name);
    serve(req, "lookup", parent, [&] {
        FuseLayer& layer = of(req);
        // The check comes before the volume is asked, so the answer comes from the refreshed
        // volume if a change is noticed. It is not forced, so a burst of lookups does not look at
        // the image file each time.
        layer.watch(false);
        const std::optional<FS::NodeInfo> found = layer._volume.lookup(parent, name);
        if (!found) {
            // An ENOENT error, unlike an entry with inode 0, gives the kernel no missing name to
            // cache, so a file that appears later is found by the next lookup.
            fuse_reply_err(req, ENOENT);
            return;
        }
        if (Log::Tracing()) {
            Log::Trace("stat %s %x (%x %x) 0\n", name, shown(found->id), shown(found->id / 512),
                       shown(found->id % 512));
            Log::Trace("file found!\n");
        }
        layer.replyEntry(req, parent, name, *found);
    });
}

// Throws instead of replying, so callers must run it inside serve and must not have replied yet.
// The shared pointer returned keeps the file alive for the caller even if a release removes the
// handle meanwhile.
std::shared_ptr<FS::OpenFile> FuseLayer::openFile(const fuse_file_info* fi, off_t offset) {
    std::shared_ptr<FS::OpenFile> file = fi ? _files.find(fi->fh) : nullptr;
    if (!file)
        throw Pellix::POSIXException("FuseLayer: No such open file.", EBADF);
    // Callers cast the offset to uint64_t afterwards, where -1 would turn into a huge position.
    if (offset < 0)
        throw Pellix::POSIXException("FuseLayer: Negative offset.", EINVAL);
    return file;
}

fuse_entry_param FuseLayer::entryOf(fuse_ino_t parent, const char* name, const FS::NodeInfo& node) {
    fuse_entry_param entry;
    std::memset(&entry, 0, sizeof entry);
    entry.ino = node.id;
    entry.attr_timeout = timeout();
    // A node of a volume that changes has several names (other letter cases, typed names), and
    // a change through one (a rename, a removal) cannot make the kernel drop the others before
    // it is answered: kept, they would lead to what is no longer theirs, so that a write meant
    // for a new file went into the renamed one. Names are asked for every time instead; what
    // the kernel keeps of a node (attributes, pages) stays its own.
    entry.entry_timeout = _volume.writable() ? 0 : timeout();
    fillStat(node, &entry.attr);
    if (remembers())
        _kernel.rememberEntry(parent, name, node.id);
    return entry;
}

void FuseLayer::replyEntry(fuse_req_t req, fuse_ino_t parent, const char* name,
                           const FS::NodeInfo& node) {
    const fuse_entry_param entry = entryOf(parent, name, node);
    fuse_reply_entry(req, &entry);
}

void FuseLayer::getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    if (Log::Tracing())
        Log::Trace("get_attr %u\n", shown(ino));
    serve(req, "getattr", ino, [&] {
        FuseLayer& layer = of(req);
        layer.watch(false);
        struct stat st;
        fillStat(layer._volume.info(ino), &st);
        if (layer.remembers())
            layer._kernel.rememberNode(ino);
        fuse_reply_attr(req, &st, layer.timeout());
    });
}

void FuseLayer::opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (Log::Tracing())
        Log::Trace("opendir: %u\n", shown(ino));
    serve(req, "opendir", ino, [&] {
        FuseLayer& layer = of(req);
        // Forced, because the directory object taken next serves the whole listing: readdir does
        // not check the image again.
        layer.watch(true);
        auto handle = std::make_shared<OpenDirectory>();
        handle->directory = layer._volume.directory(ino);
        replyOpen(req, fi, layer._directories, std::move(handle));
    });
}

// Offsets: with dot entries, 0 comes before ".", 1 before "..", and dots + p before the entry at
// position p, so that an entry that cannot be shown keeps its offset and the others theirs.
void FuseLayer::readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                        fuse_file_info* fi) {
    if (Log::Tracing())
        Log::Trace("readdir %u %u %u\n", shown(ino), static_cast<unsigned>(size),
                   static_cast<unsigned>(off));
    serve(req, "readdir", ino, [&] {
        FuseLayer& layer = of(req);
        const std::shared_ptr<OpenDirectory> handle =
            fi ? layer._directories.find(fi->fh) : nullptr;
        if (!handle) {
            fuse_reply_err(req, EBADF);
            return;
        }
        if (off < 0) {
            fuse_reply_err(req, EINVAL);
            return;
        }
        // The buffer has exactly the size the kernel asked for, and used counts the bytes filled
        // so far; the reply sends only those.
        std::vector<char> buffer(size);
        size_t used = 0;
        struct stat st;
        std::memset(&st, 0, sizeof st);
        // Adds one entry when it fits in what is left; false when it does not.
        auto add = [&](const char* name, fuse_ino_t id, bool directory, uint64_t next) {
            st.st_ino = id;
            st.st_mode = directory ? S_IFDIR | 0555 : S_IFREG | 0444;
            // With no buffer, fuse_add_direntry only returns the space the entry takes, padding
            // included. An entry that fills the buffer exactly still fits.
            const size_t need = fuse_add_direntry(req, nullptr, 0, name, &st, 0);
            if (used + need > size)
                return false;
            fuse_add_direntry(req, buffer.data() + used, size - used, name, &st,
                              static_cast<off_t>(next));
            used += need;
            return true;
        };
        const uint64_t dots = layer._presentation.dotEntries ? 2 : 0;
        uint64_t offset = static_cast<uint64_t>(off);
        bool room = true;
        // Adding "." moves offset to 1, so a listing from the start goes straight on to "..". A
        // call that begins at 1 adds only "..", and one that begins at 2 or later adds neither.
        if (dots && offset == 0 && (room = add(".", ino, true, 1)))
            offset = 1;
        if (dots && room && offset == 1 && (room = add("..", ino, true, 2)))
            offset = 2;
        const std::vector<FS::DirectoryEntry>& entries = handle->directory->entries();
        for (const FS::DirectoryEntry& e : entries) {
            if (!room)
                break;
            // With dot entries and positions 0, 1 and 3, the next offsets are 3, 4 and 6. A call
            // with offset 4 skips the first two, since 3 and 4 are not above 4, and resumes at
            // position 3. Without dot entries the same positions give 1, 2 and 4.
            const uint64_t next = dots + e.position + 1;
            if (next <= offset)
                continue;
            room = add(e.name.c_str(), e.id, e.kind == FS::NodeKind::Directory, next);
        }
        if (used == 0 && Log::Tracing())
            Log::Trace("fuse_reply_buf(req, NULL, 0)\n");
        // An empty reply tells the kernel that the listing has ended, which is what an offset past
        // the last entry gets.
        fuse_reply_buf(req, buffer.data(), used);
    });
}

void FuseLayer::releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (Log::Tracing())
        Log::Trace("releasedir: %u\n", shown(ino));
    // Removing a number the table does not hold does nothing, and a readdir still running keeps
    // its own reference to the directory. The reply is therefore success in either case.
    if (fi)
        of(req)._directories.remove(fi->fh);
    fuse_reply_err(req, 0);
}

void FuseLayer::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (Log::Tracing())
        Log::Trace("open: %u\n", shown(ino));
    serve(req, "open", ino, [&] {
        FuseLayer& layer = of(req);
        const bool changed = layer.watch(true);
        // Writing needs a volume that can change and a file that is not locked.
        if ((fi->flags & O_ACCMODE) != O_RDONLY) {
            if (layer._frozen) {
                fuse_reply_err(req, EROFS);
                return;
            }
            if (!layer._volume.writable() || !(layer._volume.info(ino).permissions & 0222)) {
                fuse_reply_err(req, EACCES);
                return;
            }
        }
        std::shared_ptr<FS::OpenFile> file = layer._volume.open(ino);
        // Pages the kernel kept are still the file's unless the image changed; told now, the
        // kernel drops them before this opener reads.
        fi->keep_cache = layer.timeout() > 0 && !changed;
        if (layer.remembers())
            layer._kernel.rememberNode(ino);
        replyOpen(req, fi, layer._files, std::move(file));
    });
}

void FuseLayer::read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    if (Log::Tracing())
        Log::Trace("read: %u %u %u\n", shown(ino), static_cast<unsigned>(size),
                   static_cast<unsigned>(off));
    serve(req, "read", ino, [&] {
        const std::shared_ptr<FS::OpenFile> file = of(req).openFile(fi, off);
        // One per thread, kept from request to request: its scratch buffer is allocated once.
        thread_local FS::ReadResult result;
        // The pieces belong to result, which the thread's next read uses again, so the reply must
        // be sent before this function returns.
        file->read(static_cast<uint64_t>(off), size, result);
        const std::vector<iovec>& pieces = result.pieces();
        // No pieces means nothing to read at this offset; the empty reply is what the kernel takes
        // as end of file.
        if (pieces.empty())
            fuse_reply_buf(req, nullptr, 0);
        else
            fuse_reply_iov(req, pieces.data(), static_cast<int>(pieces.size()));
    });
}

void FuseLayer::release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (Log::Tracing())
        Log::Trace("release: %u\n", shown(ino));
    FuseLayer& layer = of(req);
    if (fi && layer._volume.writable() && layer._watch) {
        // The last close of a removed file gives its blocks back: a write of the daemon's own,
        // which a later look must not take for another program's. What changed the image before
        // it is looked for first, so that settling does not hide it.
        std::lock_guard<std::mutex> hold(layer._watching);
        try {
            layer.look(true);
        } catch (const std::exception& e) {
            Log::Error("release: %s\n", Pellix::Printable(e.what()).c_str());
        }
        layer._files.remove(fi->fh);
        layer._watch->settle();
    } else if (fi) {
        layer._files.remove(fi->fh);
    }
    fuse_reply_err(req, 0);
}

void FuseLayer::statfs(fuse_req_t req, fuse_ino_t ino) {
    serve(req, "statfs", ino, [&] {
        FuseLayer& layer = of(req);
        const FS::VolumeStats stats = layer._volume.stats();
        struct statvfs sv;
        std::memset(&sv, 0, sizeof sv);
        sv.f_bsize = stats.blockSize;
        sv.f_frsize = stats.blockSize;
        sv.f_blocks = stats.blocks;
        sv.f_bfree = stats.freeBlocks;
        sv.f_bavail = stats.availableBlocks;
        sv.f_files = stats.files;
        sv.f_ffree = stats.freeFiles;
        sv.f_favail = stats.freeFiles;
        sv.f_fsid = 0;
        sv.f_flag = stats.readOnly || layer._frozen ? (ST_RDONLY | ST_NOSUID) : ST_NOSUID;
        sv.f_namemax = stats.nameMax;
        fuse_reply_statfs(req, &sv);
    });
}

void FuseLayer::listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    if (Log::Tracing())
        Log::Trace("listxattr %u\n", shown(ino));
    serve(req, "listxattr", ino, [&] {
        FS::Volume& volume = of(req)._volume;
        std::string list;
        // Each name is mapped back with Meant before the volume is asked, as getxattr does, and a
        // null value pointer asks only for the length.
        for (const std::string& name : FS::UserNames::Listed(volume.attributeNames(ino))) {
            // A value the kernel cannot carry is not listed: copying tools that meet a listed
            // name they cannot read give up on the whole file. A resource fork that large is
            // read as a file of the NAPS view.
            const std::optional<uint64_t> length =
                volume.attribute(ino, FS::UserNames::Meant(name), nullptr);
            if (length && *length > kKernelXattrMax)
                continue;
            // The extra byte is the string's own terminator, since the list format ends each name
            // with a NUL: "ab" and "c" give 5 bytes.
            list.append(name.c_str(), name.size() + 1);
        }
        if (Log::Tracing() && !list.empty())
            Log::Trace("%d %s\n", static_cast<int>(list.size()), list.c_str());
        replyXattr(req, list.data(), list.size(), size);
    });
}

// Answers in two steps, as callers usually ask: first with size 0 for the length, then with a
// buffer. For a value of 100 bytes within the kernel's limit, size 0 gets 100, size 50 gets ERANGE
// and size 100 gets the value.
void FuseLayer::getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    if (Log::Tracing())
        Log::Trace("getxattr: %u %s %u %u \n", shown(ino), name, static_cast<unsigned>(size), 0u);
    serve(req, "getxattr", ino, [&] {
        FS::Volume& volume = of(req)._volume;
        const std::string_view meant = FS::UserNames::Meant(name);
        const std::optional<uint64_t> length = volume.attribute(ino, meant, nullptr);
        if (!length) {
            fuse_reply_err(req, kNoAttribute);
            return;
        }
        // getxattr has no position on Linux: a value comes whole or not at all, since a part of
        // it would pass for the whole. One the kernel can never carry gets E2BIG, as the kernel
        // itself answers then; asking for the length still gets the true length.
        if (size == 0) {
            fuse_reply_xattr(req, static_cast<size_t>(*length));
            return;
        }
        // Tested before the buffer size, because ERANGE invites the caller to try again with a
        // larger buffer, which could not help here.
        if (*length > kKernelXattrMax) {
            fuse_reply_err(req, E2BIG);
            return;
        }
        if (size < *length) {
            fuse_reply_err(req, ERANGE);
            return;
        }
        std::string value;
        volume.attribute(ino, meant, &value);
        fuse_reply_buf(req, value.data(), value.size());
    });
}

void FuseLayer::create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                       fuse_file_info* fi) {
    if (Log::Tracing())
        Log::Trace("create: %u %s %o\n", shown(parent), name, static_cast<unsigned>(mode));
    serve(req, "create", parent, [&] {
        FuseLayer& layer = of(req);
        layer.change([&] {
            const FS::NodeInfo node = layer._volume.create(parent, name, mode & 07777);
            const fuse_entry_param entry = layer.entryOf(parent, name, node);
            fi->fh = layer._files.add(layer._volume.open(node.id));
            if (fuse_reply_create(req, &entry, fi) != 0)
                layer._files.remove(fi->fh);
        });
    });
}

void FuseLayer::mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    if (Log::Tracing())
        Log::Trace("mknod: %u %s %o\n", shown(parent), name, static_cast<unsigned>(mode));
    serve(req, "mknod", parent, [&] {
        if (!S_ISREG(mode)) {
            fuse_reply_err(req, EPERM);
            return;
        }
        FuseLayer& layer = of(req);
        layer.change([&] {
            layer.replyEntry(req, parent, name, layer._volume.create(parent, name, mode & 07777));
        });
    });
}

void FuseLayer::mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    if (Log::Tracing())
        Log::Trace("mkdir: %u %s %o\n", shown(parent), name, static_cast<unsigned>(mode));
    serve(req, "mkdir", parent, [&] {
        FuseLayer& layer = of(req);
        layer.change([&] {
            layer.replyEntry(req, parent, name, layer._volume.mkdir(parent, name, mode & 07777));
        });
    });
}

void FuseLayer::unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (Log::Tracing())
        Log::Trace("unlink: %u %s\n", shown(parent), name);
    serve(req, "unlink", parent, [&] {
        FuseLayer& layer = of(req);
        layer.change([&] {
            layer._volume.unlink(parent, name);
            fuse_reply_err(req, 0);
        });
    });
}

void FuseLayer::rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (Log::Tracing())
        Log::Trace("rmdir: %u %s\n", shown(parent), name);
    serve(req, "rmdir", parent, [&] {
        FuseLayer& layer = of(req);
        layer.change([&] {
            layer._volume.rmdir(parent, name);
            fuse_reply_err(req, 0);
        });
    });
}

void FuseLayer::rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                       const char* newName, unsigned flags) {
    if (Log::Tracing())
        Log::Trace("rename: %u %s %u %s\n", shown(parent), name, shown(newParent), newName);
    serve(req, "rename", parent, [&] {
        // Neither keeping nor swapping the target is offered, as the kernel answers for a file
        // system that has no such rename.
        if (flags) {
            fuse_reply_err(req, EINVAL);
            return;
        }
        FuseLayer& layer = of(req);
        layer.change([&] {
            layer._volume.rename(parent, name, newParent, newName);
            fuse_reply_err(req, 0);
        });
    });
}

// Neither hard nor symbolic links exist on these file systems.
void FuseLayer::link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) {
    fuse_reply_err(req, EPERM);
}

void FuseLayer::symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) {
    fuse_reply_err(req, EPERM);
}

void FuseLayer::setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet,
                        fuse_file_info*) {
    if (Log::Tracing())
        Log::Trace("setattr: %u %#x size %lld mode %o mtime %lld\n", shown(ino),
                   static_cast<unsigned>(toSet), static_cast<long long>(attr->st_size),
                   static_cast<unsigned>(attr->st_mode), static_cast<long long>(attr->st_mtime));
    serve(req, "setattr", ino, [&] {
        FuseLayer& layer = of(req);
        // An owner or group can only be what the mount shows already.
        if (((toSet & FUSE_SET_ATTR_UID) && attr->st_uid != ::getuid()) ||
            ((toSet & FUSE_SET_ATTR_GID) && attr->st_gid != ::getgid())) {
            fuse_reply_err(req, EPERM);
            return;
        }
        FS::NodeChanges changes;
        if (toSet & FUSE_SET_ATTR_SIZE)
            changes.size = static_cast<uint64_t>(attr->st_size);
        if (toSet & FUSE_SET_ATTR_MODE)
            changes.permissions = attr->st_mode & 07777;
        if (toSet & FUSE_SET_ATTR_MTIME_NOW)
            changes.modified = ::time(nullptr);
        else if (toSet & FUSE_SET_ATTR_MTIME)
            changes.modified = attr->st_mtime;
        struct stat st;
        if (!changes.size && !changes.permissions && !changes.modified) {
            fillStat(layer._volume.info(ino), &st);
            fuse_reply_attr(req, &st, layer.timeout());
            return;
        }
        layer.change([&] {
            try {
                fillStat(layer._volume.setAttributes(ino, changes), &st);
            } catch (...) {
                // A size change that failed part way may have left pages the image lacks.
                if (changes.size)
                    layer._kernel.dropPages(ino);
                throw;
            }
            fuse_reply_attr(req, &st, layer.timeout());
        });
    });
}

void FuseLayer::write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
                      fuse_file_info* fi) {
    if (Log::Tracing())
        Log::Trace("write: %u %zu %lld\n", shown(ino), size, static_cast<long long>(off));
    serve(req, "write", ino, [&] {
        FuseLayer& layer = of(req);
        const std::shared_ptr<FS::OpenFile> file = layer.openFile(fi, off);
        layer.change([&] {
            // The kernel's page writeback takes a short count for success and drops the rest:
            // a write is answered whole or with an error, and after an error the kernel's pages
            // of the file go, since they hold bytes the image may not.
            size_t written = 0;
            try {
                written = file->write(static_cast<uint64_t>(off), buf, size);
            } catch (...) {
                layer._kernel.dropPages(ino);
                throw;
            }
            if (written != size) {
                layer._kernel.dropPages(ino);
                throw Pellix::POSIXException("FuseLayer: the volume wrote " +
                                                 std::to_string(written) + " of " +
                                                 std::to_string(size) + " bytes",
                                             EIO);
            }
            fuse_reply_write(req, written);
        });
    });
}

// Every write is in the image by the time it is answered, so a close has nothing left to
// send; what it would make durable is fsync's to do.
void FuseLayer::flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    fuse_reply_err(req, 0);
}

void FuseLayer::fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
    if (Log::Tracing())
        Log::Trace("fsync: %u\n", shown(ino));
    serve(req, "fsync", ino, [&] {
        FuseLayer& layer = of(req);
        layer.change([&] {
            layer._volume.sync();
            fuse_reply_err(req, 0);
        });
    });
}

void FuseLayer::fsyncdir(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
    if (Log::Tracing())
        Log::Trace("fsyncdir: %u\n", shown(ino));
    serve(req, "fsyncdir", ino, [&] {
        FuseLayer& layer = of(req);
        layer.change([&] {
            layer._volume.sync();
            fuse_reply_err(req, 0);
        });
    });
}

void FuseLayer::setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value,
                         size_t size, int flags) {
    if (Log::Tracing())
        Log::Trace("setxattr: %u %s %zu %d\n", shown(ino), name, size, flags);
    serve(req, "setxattr", ino, [&] {
        FuseLayer& layer = of(req);
        layer.change([&] {
            layer._volume.setAttribute(ino, FS::UserNames::Meant(name),
                                       std::string_view(value, size), flags);
            fuse_reply_err(req, 0);
        });
    });
}

void FuseLayer::removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
    if (Log::Tracing())
        Log::Trace("removexattr: %u %s\n", shown(ino), name);
    serve(req, "removexattr", ino, [&] {
        FuseLayer& layer = of(req);
        layer.change([&] {
            layer._volume.removeAttribute(ino, FS::UserNames::Meant(name));
            fuse_reply_err(req, 0);
        });
    });
}

void FuseLayer::destroy(void* userdata) {
    FuseLayer& layer = *static_cast<FuseLayer*>(userdata);
    if (!layer._volume.writable())
        return;
    // The last chance to say that something written is not in the image: the daemon then ends
    // with a failure.
    try {
        layer._volume.sync();
    } catch (const std::exception& e) {
        layer._lostData = true;
        Log::Error("%s: unmount: the last changes may not be in the image: %s\n",
                   Pellix::Printable(layer._image).c_str(), Pellix::Printable(e.what()).c_str());
    }
}

} // namespace Daemon
