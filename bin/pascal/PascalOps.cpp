// The FUSE operations of pellix_pascal: one flat, read-only directory of the volume's files, text
// files shown as plain text, the file kind and the text encoding as extended attributes.
//
// The volume, its block cache, the cached text sizes of its files and the open-file table have no
// locks of their own, and the session loop runs several threads. Every operation therefore holds
// one daemon-wide lock from before its first use of any of them until after its reply.

#include "bin/pascal/PascalFS.h"

#include "Pellix/Exception.h"
#include "Pellix/Lock.h"
#include "bin/common/Reply.h"
#include "bin/pascal/FileTable.h"
#include "bin/pascal/ReadRange.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/statvfs.h>
#include <vector>

namespace {

// The inode number FUSE gives the root of a mount. Requests are compared with it, whereas the
// attributes of the root report the volume's own inode number.
constexpr fuse_ino_t kRootInode = 1;
constexpr unsigned kBlockSize = 512;
constexpr unsigned kMaxNameLength = Pascal::FileEntry::kMaxNameLength;
constexpr mode_t kDirectoryMode = S_IFDIR | 0555;
constexpr mode_t kFileMode = S_IFREG | 0444;

// These are arrays, not pointers, so that sizeof gives their length with the closing NUL. The
// attribute list needs that NUL after each name; the values are sent without it.
const char kFileKindName[] = "pascal.fileKind";
const char kTextEncodingName[] = "com.apple.TextEncoding";
const char kCharsetName[] = "user.charset";
const char kTextEncodingValue[] = "us-ascii;1536";
const char kCharsetValue[] = "ascii";

Pellix::Lock volumeLock;
FileTable fdTable;

// The user data given when the session was created. Operations that use it check for null and
// answer EIO.
Pascal::VolumeEntry* volumeOf(fuse_req_t req) {
    return static_cast<Pascal::VolumeEntry*>(fuse_req_userdata(req));
}

// A file by the inode the kernel names; inode numbers past 32 bits belong to no file (they must
// not alias a real one once narrowed).
std::shared_ptr<Pascal::FileEntry> fileOf(Pascal::VolumeEntry* volume, fuse_ino_t ino) {
    // Without this check 4294967301 (2^32 + 5) would narrow to 5 and reach the file with inode 5.
    if (ino > UINT32_MAX)
        return nullptr;
    return findChild(volume, static_cast<uint32_t>(ino));
}

// A Pascal date as a Unix time; a missing date is shown as the epoch.
time_t unixTime(Pascal::Date date) {
    long t = date;
    return t < 0 ? 0 : static_cast<time_t>(t);
}

void setTimes(struct stat* st, time_t t) {
    st->st_atime = t;
    st->st_mtime = t;
    st->st_ctime = t;
}

// Adds one directory entry to `buffer` when it fits in the `size - used` bytes left; false when it
// does not (nothing is added then).
bool addEntry(fuse_req_t req, std::vector<char>& buffer, size_t& used, const char* name,
              const struct stat& st, off_t next) {
    // Given no buffer, fuse_add_direntry only returns the space the entry needs, padding included.
    // With 4080 of 4096 bytes used, an entry of 32 is refused and the buffer stays as it was.
    size_t need = fuse_add_direntry(req, nullptr, 0, name, &st, next);
    if (used + need > buffer.size())
        return false;
    fuse_add_direntry(req, buffer.data() + used, buffer.size() - used, name, &st, next);
    used += need;
    return true;
}

} // namespace

// Searches the directory from its start on each call. An empty index is passed over here, whereas
// lookup and readdir stop at one. The volume must not be null.
std::shared_ptr<Pascal::FileEntry> findChild(Pascal::VolumeEntry* volume, uint32_t inode) {
    for (unsigned i = 0; i < volume->fileCount(); ++i) {
        std::shared_ptr<Pascal::FileEntry> file = volume->fileAtIndex(i);
        if (file && file->inode() == inode)
            return file;
    }
    return nullptr;
}

std::string displayName(const Pascal::FileEntry& file) {
    // The length is capped at the limit lookup applies, so a larger stored length cannot produce a
    // shown name that lookup would refuse.
    std::string name(file.name(), std::min(file.nameLength(), kMaxNameLength));
    for (char& c : name)
        if (c == '\0' || c == '/')
            c = '_';
    // Such a name would clash with the two entries readdir adds itself. The empty result tells
    // lookup and readdir to pass the file over; its inode number still finds it.
    if (name == "." || name == "..")
        return std::string();
    return name;
}

void stat(Pascal::VolumeEntry& volume, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = kDirectoryMode;
    st->st_ino = volume.inode();
    st->st_nlink = volume.fileCount() + 1;
    // Widened before multiplying, so the product is formed in off_t: 280 blocks give 143360 bytes.
    st->st_size = static_cast<off_t>(volume.blocks()) * kBlockSize;
    st->st_blocks = volume.blocks();
    st->st_blksize = kBlockSize;
    setTimes(st, unixTime(volume.lastBoot()));
}

void stat(Pascal::FileEntry& file, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = kFileMode;
    st->st_ino = file.inode();
    st->st_nlink = 1;
    // For a text file this is the size of the decoded text, so it need not match the block count
    // below. It can throw when the text cannot be decoded; in an operation, serve() turns that
    // into the error reply.
    st->st_size = file.fileSize();
    st->st_blocks = file.blocks();
    st->st_blksize = kBlockSize;
    setTimes(st, unixTime(file.modification()));
}

void pascal_init(void* userdata, fuse_conn_info*) {
    auto* volume = static_cast<Pascal::VolumeEntry*>(userdata);
    if (!volume)
        return;
    Pellix::Locker lock(volumeLock);
    // Decoding every text file now caches its size, so that listings later find it ready. A file
    // that cannot be decoded is reported here and answers EIO when asked for.
    for (unsigned i = 0; i < volume->fileCount(); ++i) {
        // The try sits inside the loop so that one bad file does not keep the rest from being
        // prepared. No request is being served here, so there is no error reply to send and the
        // failure is only printed.
        try {
            if (std::shared_ptr<Pascal::FileEntry> file = volume->fileAtIndex(i))
                file->fileSize();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "init: file %u: %s\n", i, e.what());
        }
    }
}

void pascal_destroy(void*) {}

void pascal_statfs(fuse_req_t req, fuse_ino_t ino) {
    // Taken outside serve(), so the lock is still held when serve() replies for an exception that
    // escaped the work. The other locked operations keep the same order.
    Pellix::Locker lock(volumeLock);
    Daemon::serve(req, "statfs", ino, [&] {
        Pascal::VolumeEntry* volume = volumeOf(req);
        if (!volume) {
            fuse_reply_err(req, EIO);
            return;
        }
        struct statvfs sv;
        std::memset(&sv, 0, sizeof sv);
        sv.f_bsize = kBlockSize;
        sv.f_frsize = kBlockSize;
        sv.f_blocks = volume->volumeBlocks();
        sv.f_bfree = volume->freeBlocks(true);
        sv.f_bavail = volume->freeBlocks(false);
        sv.f_files = volume->fileCount();
        sv.f_ffree = 0xFFFFFFFFu;
        sv.f_favail = 0xFFFFFFFFu;
        sv.f_fsid = 0;
        sv.f_flag = volume->readOnly() ? (ST_RDONLY | ST_NOSUID) : ST_NOSUID;
        sv.f_namemax = kMaxNameLength;
        fuse_reply_statfs(req, &sv);
    });
}

void pascal_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Pellix::Locker lock(volumeLock);
    Daemon::serve(req, "lookup", parent, [&] {
        Pascal::VolumeEntry* volume = volumeOf(req);
        if (!volume) {
            fuse_reply_err(req, EIO);
            return;
        }
        // The root is the only directory, so no other inode can be a parent.
        if (parent != kRootInode) {
            fuse_reply_err(req, ENOTDIR);
            return;
        }
        // Matched against the names the listing shows, so that every listed file can be
        // reached, whatever characters a damaged or foreign directory gave it.
        if (std::strlen(name) > kMaxNameLength) {
            // No shown name is longer than the limit, so a longer one simply does not exist here:
            // the answer is ENOENT rather than ENAMETOOLONG.
            fuse_reply_err(req, ENOENT);
            return;
        }
        // Case is ignored, so "hello.text" finds "HELLO.TEXT". Should several files be shown under
        // one name, the first in directory order answers.
        for (unsigned i = 0; i < volume->fileCount(); ++i) {
            std::shared_ptr<Pascal::FileEntry> file = volume->fileAtIndex(i);
            if (!file)
                break;
            const std::string shown = displayName(*file);
            if (shown.empty() || ::strcasecmp(shown.c_str(), name) != 0)
                continue;
            fuse_entry_param entry;
            std::memset(&entry, 0, sizeof entry);
            entry.ino = file->inode();
            entry.generation = 0;
            stat(*file, &entry.attr);
            // Zero timeouts keep the kernel from relying on a cached name or cached attributes: it
            // asks again at the next use.
            entry.attr_timeout = 0.0;
            entry.entry_timeout = 0.0;
            fuse_reply_entry(req, &entry);
            return;
        }
        fuse_reply_err(req, ENOENT);
    });
}

void pascal_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    Pellix::Locker lock(volumeLock);
    Daemon::serve(req, "getattr", ino, [&] {
        Pascal::VolumeEntry* volume = volumeOf(req);
        if (!volume) {
            fuse_reply_err(req, EIO);
            return;
        }
        struct stat st;
        if (ino == kRootInode) {
            stat(*volume, &st);
        } else {
            std::shared_ptr<Pascal::FileEntry> file = fileOf(volume, ino);
            if (!file) {
                fuse_reply_err(req, ENOENT);
                return;
            }
            stat(*file, &st);
        }
        fuse_reply_attr(req, &st, 0.0);
    });
}

// Takes no lock because it touches neither the volume nor the file table. The handle 0 set here is
// not an index into that table; readdir and releasedir ignore it.
void pascal_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (ino != kRootInode) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    fi->fh = 0;
    fuse_reply_open(req, fi);
}

void pascal_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    // An error of 0 is how FUSE reports success when there is nothing to return.
    fuse_reply_err(req, 0);
}

void pascal_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    Pellix::Locker lock(volumeLock);
    Daemon::serve(req, "readdir", ino, [&] {
        Pascal::VolumeEntry* volume = volumeOf(req);
        if (!volume) {
            fuse_reply_err(req, EIO);
            return;
        }
        std::vector<char> buffer(size);
        size_t used = 0;
        struct stat st;
        std::memset(&st, 0, sizeof st);
        // Offsets: 0 before ".", 1 before "..", 2 + i before file i.
        bool room = off >= 0;
        // Once an entry does not fit, room turns false and nothing after it is tried, so no entry
        // is skipped. A negative offset starts with room false and gets an empty reply.
        if (room && off == 0) {
            st.st_mode = kDirectoryMode;
            st.st_ino = kRootInode;
            room = addEntry(req, buffer, used, ".", st, 1);
            if (room)
                off = 1;
        }
        if (room && off == 1) {
            st.st_mode = kDirectoryMode;
            st.st_ino = kRootInode;
            room = addEntry(req, buffer, used, "..", st, 2);
            if (room)
                off = 2;
        }
        // With room left, the offset is at least 2 by now, so the subtraction cannot wrap. Without
        // room, the index starts at UINT64_MAX and the loop does not run.
        for (uint64_t i = room ? uint64_t(off) - 2 : UINT64_MAX; i < volume->fileCount(); ++i) {
            std::shared_ptr<Pascal::FileEntry> file = volume->fileAtIndex(static_cast<unsigned>(i));
            if (!file)
                break;
            // Each entry carries the offset of the one after it. File 0 carries 3, and a later
            // call with offset 3 starts at 3 - 2 = file 1.
            const off_t next = static_cast<off_t>(i) + 3;
            // A file no name can show keeps its offset, so the offsets of the others stay put.
            const std::string shown = displayName(*file);
            if (!shown.empty()) {
                // A directory entry uses only the type bits of the mode and the inode number. The
                // size is not asked for, so a file whose text cannot be decoded is still listed.
                st.st_mode = kFileMode;
                st.st_ino = file->inode();
                // The entry that did not fit is not lost: the kernel's next call passes the offset
                // carried by the last entry added, which leads back to this file.
                if (!addEntry(req, buffer, used, shown.c_str(), st, next))
                    break;
            }
        }
        fuse_reply_buf(req, buffer.data(), used);
    });
}

void pascal_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Pellix::Locker lock(volumeLock);
    Daemon::serve(req, "open", ino, [&] {
        Pascal::VolumeEntry* volume = volumeOf(req);
        if (!volume) {
            fuse_reply_err(req, EIO);
            return;
        }
        if (ino == kRootInode) {
            fuse_reply_err(req, EISDIR);
            return;
        }
        std::shared_ptr<Pascal::FileEntry> file = fileOf(volume, ino);
        if (!file) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        // O_RDONLY is 0, so any access bits left here ask for writing.
        if (fi->flags & O_ACCMODE) {
            fuse_reply_err(req, EACCES);
            return;
        }
        // The handle must be set before the reply, which carries it to the kernel. The slot keeps
        // the entry alive until release, and reads find the file through it.
        fi->fh = fdTable.open(std::move(file));
        // An opener interrupted meanwhile makes the kernel refuse the reply; no release will
        // ever come for that handle, so its slot is freed here.
        if (fuse_reply_open(req, fi) == -ENOENT)
            fdTable.release(fi->fh);
    });
}

void pascal_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Pellix::Locker lock(volumeLock);
    Daemon::serve(req, "release", ino, [&] {
        // The result is ignored: a handle that is not open leaves the table unchanged, and the
        // reply is success either way.
        fdTable.release(fi->fh);
        fuse_reply_err(req, 0);
    });
}

void pascal_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    Pellix::Locker lock(volumeLock);
    Daemon::serve(req, "read", ino, [&] {
        // The file comes from the handle, not from the inode number, which serves only for
        // messages here.
        std::shared_ptr<Pascal::FileEntry> file = fdTable.at(fi->fh);
        if (!file) {
            fuse_reply_err(req, EBADF);
            return;
        }
        // Must precede the cast below, which would turn -1 into 18446744073709551615.
        if (off < 0) {
            fuse_reply_err(req, EINVAL);
            return;
        }
        unsigned offset = 0;
        unsigned count = 0;
        if (!narrowRead(static_cast<uint64_t>(off), size, &offset, &count)) {
            fuse_reply_buf(req, nullptr, 0); // end of file
            return;
        }
        std::vector<uint8_t> buffer(count);
        unsigned done = 0;
        // Failures of the read are answered here and do not reach serve(), and each handler
        // returns after its reply so that the request gets just one. The buffer is allocated
        // outside this block, so running out of memory there is left to serve(), which answers
        // ENOMEM.
        try {
            done = file->read(buffer.data(), count, offset);
        } catch (const Pellix::POSIXException& e) {
            std::printf("posix error...\n");
            std::fflush(stdout);
            fuse_reply_err(req, e.error() > 0 ? e.error() : EIO);
            return;
        } catch (const std::exception& e) {
            std::printf("error...\n");
            std::fflush(stdout);
            std::fprintf(stderr, "read %u: %s\n", static_cast<unsigned>(ino), e.what());
            fuse_reply_err(req, EIO);
            return;
        }
        // Sends the number of bytes the read returned, not the number asked for, so a short read
        // does not pass on the buffer's unused zero bytes.
        fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.data()), done);
    });
}

void pascal_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    Pellix::Locker lock(volumeLock);
    Daemon::serve(req, "listxattr", ino, [&] {
        Pascal::VolumeEntry* volume = volumeOf(req);
        if (!volume) {
            fuse_reply_err(req, EIO);
            return;
        }
        if (ino == kRootInode) {
            Daemon::replyXattr(req, "", 0, size);
            return;
        }
        std::shared_ptr<Pascal::FileEntry> file = fileOf(volume, ino);
        if (!file) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        // The explicit length keeps the closing NUL, which separates the names in the list. For a
        // text file the list is 16 + 23 + 13 = 52 bytes, so a size of 40 gets ERANGE.
        std::string list(kFileKindName, sizeof kFileKindName);
        if (file->fileKind() == Pascal::kTextKind) {
            list.append(kTextEncodingName, sizeof kTextEncodingName);
            list.append(kCharsetName, sizeof kCharsetName);
        }
        Daemon::replyXattr(req, list.data(), list.size(), size);
    });
}

// Takes no lock itself, as the form it calls does so.
void pascal_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size, uint32_t) {
    pascal_getxattr(req, ino, name, size);
}

void pascal_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    Pellix::Locker lock(volumeLock);
    Daemon::serve(req, "getxattr", ino, [&] {
        Pascal::VolumeEntry* volume = volumeOf(req);
        if (!volume) {
            fuse_reply_err(req, EIO);
            return;
        }
        if (ino == kRootInode) {
            // Agrees with listxattr, which gives an empty list for the root.
            fuse_reply_err(req, Daemon::kNoAttribute);
            return;
        }
        std::shared_ptr<Pascal::FileEntry> file = fileOf(volume, ino);
        if (!file) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        if (std::strcmp(name, kFileKindName) == 0) {
            // The value is one raw byte, not text: the low eight bits of the file kind.
            const char kind = static_cast<char>(file->fileKind());
            Daemon::replyXattr(req, &kind, 1, size);
            return;
        }
        // Only text files carry the two remaining attributes. listxattr applies the same
        // condition, and the two must change together, or a listed name could not be read.
        if (file->fileKind() != Pascal::kTextKind) {
            fuse_reply_err(req, Daemon::kNoAttribute);
            return;
        }
        if (std::strcmp(name, kCharsetName) == 0)
            Daemon::replyXattr(req, kCharsetValue, sizeof kCharsetValue - 1, size);
        else if (std::strcmp(name, kTextEncodingName) == 0)
            Daemon::replyXattr(req, kTextEncodingValue, sizeof kTextEncodingValue - 1, size);
        else
            fuse_reply_err(req, Daemon::kNoAttribute);
    });
}

void init_ops(fuse_lowlevel_ops* ops) {
    // Cleared first because libfuse calls whatever pointer it finds in an entry, while for an
    // empty one it gives a reply of its own.
    std::memset(ops, 0, sizeof *ops);
    ops->init = pascal_init;
    ops->destroy = pascal_destroy;
    ops->lookup = pascal_lookup;
    ops->getattr = pascal_getattr;
    ops->open = pascal_open;
    ops->read = pascal_read;
    ops->release = pascal_release;
    ops->opendir = pascal_opendir;
    ops->readdir = pascal_readdir;
    ops->releasedir = pascal_releasedir;
    ops->statfs = pascal_statfs;
#ifdef __APPLE__
    // The function is overloaded; the type of this member selects the form with a position.
    ops->getxattr = pascal_getxattr;
#else
    ops->getxattr =
        static_cast<void (*)(fuse_req_t, fuse_ino_t, const char*, size_t)>(pascal_getxattr);
#endif
    ops->listxattr = pascal_listxattr;
}
