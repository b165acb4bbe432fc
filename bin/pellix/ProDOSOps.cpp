// The file-system operations of pellix: every object is named by the disk address of its
// directory entry, and every request decodes what it needs afresh from the disk.

#include "bin/pellix/ProDOSFS.h"

#include "bin/common/Reply.h"
#include "bin/pellix/HandleTable.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <vector>

namespace {

constexpr unsigned kBlockSize = 512;
constexpr unsigned kEntrySize = 39;
constexpr unsigned kVolumeKeyBlock = 2;
constexpr unsigned kHeaderOffset = 4;

enum StorageType : unsigned {
    kSeedling = 1,
    kSapling = 2,
    kTree = 3,
    kExtended = 5,
    kSubdirectory = 13,
    kSubdirectoryHeader = 14,
    kVolumeHeader = 15,
};

bool isFileStorage(unsigned storageType) {
    return storageType == kSeedling || storageType == kSapling || storageType == kTree;
}

using EntryList = std::vector<FileEntry>;

HandleTable<EntryList> directories;
HandleTable<FileEntry> files;

// Hands `handle` to the kernel; when the reply cannot be delivered (the request was interrupted)
// no release will come, so the handle goes at once.
template <class T>
void replyOpen(fuse_req_t req, fuse_file_info* fi, HandleTable<T>& table,
               std::unique_ptr<T> handle) {
    fi->fh = table.add(std::move(handle));
    if (fuse_reply_open(req, fi) != 0)
        table.remove(fi->fh);
}

void fillTimes(struct stat* st, time_t modification, time_t creation) {
    st->st_atime = modification;
    st->st_mtime = modification;
    st->st_ctime = creation;
}

} // namespace

int fetchEntryBlock(fuse_ino_t ino, uint8_t* block, unsigned* offset) {
    if (ino == FUSE_ROOT_ID) {
        *offset = kHeaderOffset;
        return disk->Read(kVolumeKeyBlock, block);
    }
    const uint64_t blockNumber = static_cast<uint64_t>(ino) / kBlockSize;
    *offset = static_cast<unsigned>(ino % kBlockSize);
    // No directory walk hands out such an inode; decoding it would read past the block.
    if (blockNumber > UINT32_MAX || *offset + kEntrySize > kBlockSize)
        return -3;
    return disk->Read(static_cast<unsigned>(blockNumber), block);
}

// The data blocks that `n` bytes of a fork from `offset` cover, and how far its structure
// reaches: 1, 256 or 65536 blocks for a seedling, sapling or tree.
struct ForkSpan {
    ForkSpan(const FileEntry& fork, uint64_t offset, size_t n)
        : level(fork.storageType == kSapling ? 1
                : fork.storageType == kTree  ? 2
                                             : 0),
          firstBlock(offset / kBlockSize),
          count((offset % kBlockSize + n + kBlockSize - 1) / kBlockSize),
          reach(uint64_t(1) << (8 * level)) {}
    unsigned level;
    uint64_t firstBlock;
    uint64_t count;
    uint64_t reach;
};

int readFork(const FileEntry& fork, uint64_t offset, size_t n, std::vector<uint8_t>& out) {
    const ForkSpan span(fork, offset, n);
    // `out` may be reused from an earlier request, so whatever the reader does not fill is
    // zeroed below: the reply never holds stale memory. The reader fills every block it is asked
    // for when it succeeds, so those are not zeroed first.
    out.resize(span.count * kBlockSize);
    // A damaged length that claims more than the structure reaches (a seedling longer than one
    // block, a sapling longer than 128 KiB) reads as zeros past that reach, as a sparse block
    // does, rather than repeating blocks from the start.
    if (span.count == 0 || span.firstBlock >= span.reach) {
        std::fill(out.begin(), out.end(), 0);
        return 0;
    }
    const unsigned blocks =
        static_cast<unsigned>(std::min(span.count, span.reach - span.firstBlock));
    std::fill(out.begin() + static_cast<ptrdiff_t>(blocks) * kBlockSize, out.end(), 0);
    std::fprintf(stderr, "ReadIndex(%x, buffer, %x, %x, %x)\n", fork.keyPointer, span.level,
                 static_cast<unsigned>(offset), blocks);
    int result = disk->ReadIndex(fork.keyPointer, out.data(), span.level,
                                 static_cast<long long>(offset), blocks);
    return result < 0 ? result : 0;
}

namespace {

// Replies `n` bytes of the fork from `offset` straight out of the image's memory, when every
// block the request covers lies there (a mapped image in block order): the kernel copies them
// once, where a buffer would cost a second copy of every byte. False, having replied nothing,
// when it cannot; the copying path then answers, damaged structures included.
bool replyInPlace(fuse_req_t req, const FileEntry& fork, uint64_t offset, size_t n) {
    const ForkSpan span(fork, offset, n);
    if (span.count == 0 || span.firstBlock >= span.reach ||
        span.count > span.reach - span.firstBlock)
        return false;
    const unsigned blocks = static_cast<unsigned>(span.count);
    // Kept from one request to the next, like the copying path's buffer (one thread).
    static std::vector<unsigned> numbers;
    static std::vector<iovec> pieces;
    static const unsigned char zeros[kBlockSize] = {};
    numbers.assign(blocks, 0);
    if (disk->MapIndex(fork.keyPointer, span.level, static_cast<long long>(offset), blocks,
                       numbers.data()) < 0)
        return false;
    pieces.clear();
    size_t left = n;
    for (unsigned i = 0; i < blocks && left > 0; ++i) {
        const unsigned char* data = numbers[i] ? disk->BlockData(numbers[i]) : zeros;
        if (!data)
            return false;
        const size_t from = i == 0 ? offset % kBlockSize : 0;
        const size_t length = std::min<size_t>(kBlockSize - from, left);
        const unsigned char* at = data + from;
        if (!pieces.empty() && data != zeros &&
            static_cast<const unsigned char*>(pieces.back().iov_base) + pieces.back().iov_len == at)
            pieces.back().iov_len += length;
        else
            pieces.push_back({const_cast<unsigned char*>(at), length});
        left -= length;
    }
    std::fprintf(stderr, "ReadIndex(%x, buffer, %x, %x, %x)\n", fork.keyPointer, span.level,
                 static_cast<unsigned>(offset), blocks);
    fuse_reply_iov(req, pieces.data(), static_cast<int>(pieces.size()));
    return true;
}

} // namespace

int prodos_stat(FileEntry& entry, struct stat* st) {
    if (entry.storageType == kExtended) {
        int result = disk->Normalize(entry, 0, nullptr);
        if (result < 0)
            return result;
    }
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = entry.eof;
    st->st_blksize = kBlockSize;
    fillTimes(st, entry.modification, entry.creation);

    if (entry.storageType == kSubdirectory) {
        uint8_t block[kBlockSize];
        if (disk->Read(entry.keyPointer, block) < 0)
            return -1;
        SubdirEntry header{};
        header.Load(block + kHeaderOffset);
        if (header.storageType != kSubdirectoryHeader)
            return -1;
        st->st_mode = S_IFDIR | 0555;
        st->st_size = kBlockSize;
        st->st_nlink = header.fileCount + 1;
        return 0;
    }
    return isFileStorage(entry.storageType) ? 0 : -1;
}

int prodos_stat(const VolumeEntry& entry, struct stat* st) {
    if (entry.storageType != kVolumeHeader)
        return -1;
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = entry.fileCount + 1;
    st->st_size = kBlockSize;
    st->st_blksize = kBlockSize;
    fillTimes(st, entry.modification, entry.creation);
    return 1;
}

void prodos_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    std::fprintf(stderr, "get_attr %u\n", static_cast<unsigned>(ino));
    Daemon::serve(req, "getattr", ino, [&] {
        struct stat st;
        std::memset(&st, 0, sizeof st);
        uint8_t block[kBlockSize];
        unsigned offset;
        if (fetchEntryBlock(ino, block, &offset) < 0) {
            fuse_reply_err(req, EIO);
            return;
        }
        int result;
        if (ino == FUSE_ROOT_ID) {
            VolumeEntry header{};
            header.Load(block + offset);
            result = prodos_stat(header, &st);
        } else {
            FileEntry entry{};
            entry.Load(block + offset);
            result = prodos_stat(entry, &st);
        }
        if (result < 0) {
            fuse_reply_err(req, EIO);
            return;
        }
        st.st_ino = ino;
        fuse_reply_attr(req, &st, 0.0);
    });
}

void prodos_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    std::fprintf(stderr, "lookup: %u %s\n", static_cast<unsigned>(parent), name);
    Daemon::serve(req, "lookup", parent, [&] {
        if (!validProdosName(name)) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        uint8_t block[kBlockSize];
        unsigned offset;
        if (fetchEntryBlock(parent, block, &offset) < 0) {
            fuse_reply_err(req, EIO);
            return;
        }
        fuse_entry_param reply;
        std::memset(&reply, 0, sizeof reply);

        // Only the entry of that name is decoded: a lookup costs one reading of the parent.
        FileEntry entry{};
        int result;
        if (parent == FUSE_ROOT_ID) {
            result = disk->FindInVolume(name, &entry);
        } else {
            FileEntry directory{};
            directory.Load(block + offset);
            if (directory.storageType != kSubdirectory) {
                fuse_reply_err(req, ENOENT);
                return;
            }
            result = disk->FindInDirectory(directory.keyPointer, name, &entry);
        }
        if (result < 0) {
            fuse_reply_err(req, EIO);
            return;
        }
        if (result == 0) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        int statResult = prodos_stat(entry, &reply.attr);
        std::fprintf(stderr, "stat %s %x (%x %x) %d\n", entry.name, entry.address,
                     entry.address / kBlockSize, entry.address % kBlockSize, statResult);
        reply.ino = entry.address;
        reply.attr.st_ino = entry.address;
        if (statResult < 0) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        std::fprintf(stderr, "file found!\n");
        fuse_reply_entry(req, &reply);
    });
}

void prodos_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    std::fprintf(stderr, "opendir: %u\n", static_cast<unsigned>(ino));
    Daemon::serve(req, "opendir", ino, [&] {
        uint8_t block[kBlockSize];
        unsigned offset;
        if (fetchEntryBlock(ino, block, &offset) < 0) {
            fuse_reply_err(req, EIO);
            return;
        }
        auto entries = std::make_unique<EntryList>();
        int result;
        if (ino == FUSE_ROOT_ID) {
            result = disk->ReadVolume(nullptr, entries.get());
        } else {
            FileEntry entry{};
            entry.Load(block + offset);
            if (entry.storageType != kSubdirectory) {
                fuse_reply_err(req, ENOTDIR);
                return;
            }
            result = disk->ReadDirectory(entry.keyPointer, nullptr, entries.get());
        }
        if (result < 0) {
            fuse_reply_err(req, EIO);
            return;
        }
        replyOpen(req, fi, directories, std::move(entries));
    });
}

void prodos_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    std::fprintf(stderr, "readdir %u %u %u\n", static_cast<unsigned>(ino),
                 static_cast<unsigned>(size), static_cast<unsigned>(off));
    Daemon::serve(req, "readdir", ino, [&] {
        const EntryList* entries = fi ? directories.find(fi->fh) : nullptr;
        if (!entries || off < 0 || entries->size() <= static_cast<uint64_t>(off)) {
            std::fprintf(stderr, "fuse_reply_buf(req, NULL, 0)\n");
            fuse_reply_buf(req, nullptr, 0);
            return;
        }
        std::vector<char> buffer(size);
        struct stat st;
        std::memset(&st, 0, sizeof st);
        size_t used = 0;
        for (size_t i = static_cast<size_t>(off); i < entries->size(); ++i) {
            const FileEntry& entry = (*entries)[i];
            st.st_mode = entry.storageType == kSubdirectory ? S_IFDIR | 0555 : S_IFREG | 0444;
            st.st_ino = entry.address;
            const size_t needed = fuse_add_direntry(req, nullptr, 0, entry.name, &st, 0);
            // An entry that would fill the buffer exactly waits for the next call.
            if (used + needed >= size)
                break;
            fuse_add_direntry(req, buffer.data() + used, size - used, entry.name, &st,
                              static_cast<off_t>(i + 1));
            used += needed;
        }
        fuse_reply_buf(req, buffer.data(), used);
    });
}

void prodos_releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    std::fprintf(stderr, "releasedir: %u\n", static_cast<unsigned>(ino));
    if (fi)
        directories.remove(fi->fh);
    fuse_reply_err(req, 0);
}

void prodos_statfs(fuse_req_t req, fuse_ino_t ino) {
    Daemon::serve(req, "statfs", ino, [&] {
        VolumeEntry header{};
        // An unreadable header leaves the block count at 0; statfs still answers.
        disk->ReadVolume(&header, nullptr);
        struct statvfs st;
        std::memset(&st, 0, sizeof st);
        st.f_bsize = kBlockSize;
        st.f_frsize = kBlockSize;
        st.f_blocks = header.totalBlocks;
        st.f_bfree = 0;
        st.f_bavail = 0;
        st.f_files = 0;
        st.f_ffree = 0xFFFFFFFF;
        st.f_favail = 0xFFFFFFFF;
        st.f_fsid = 0;
        st.f_flag = ST_RDONLY | ST_NOSUID;
        st.f_namemax = 15;
        fuse_reply_statfs(req, &st);
    });
}

void prodos_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    std::fprintf(stderr, "open: %u\n", static_cast<unsigned>(ino));
    Daemon::serve(req, "open", ino, [&] {
        if (ino == FUSE_ROOT_ID) {
            fuse_reply_err(req, EISDIR);
            return;
        }
        uint8_t block[kBlockSize];
        unsigned offset;
        if (fetchEntryBlock(ino, block, &offset) < 0) {
            fuse_reply_err(req, EIO);
            return;
        }
        auto entry = std::make_unique<FileEntry>();
        entry->Load(block + offset);
        if (entry->storageType == kExtended && disk->Normalize(*entry, 0, nullptr) < 0) {
            fuse_reply_err(req, EIO);
            return;
        }
        if (entry->storageType == kSubdirectory) {
            fuse_reply_err(req, EISDIR);
            return;
        }
        if (!isFileStorage(entry->storageType)) {
            fuse_reply_err(req, EIO);
            return;
        }
        if ((fi->flags & O_ACCMODE) != O_RDONLY) {
            fuse_reply_err(req, EACCES);
            return;
        }
        replyOpen(req, fi, files, std::move(entry));
    });
}

void prodos_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    std::fprintf(stderr, "release: %u\n", static_cast<unsigned>(ino));
    if (fi)
        files.remove(fi->fh);
    fuse_reply_err(req, 0);
}

void prodos_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    std::fprintf(stderr, "read: %u %u %u\n", static_cast<unsigned>(ino),
                 static_cast<unsigned>(size), static_cast<unsigned>(off));
    Daemon::serve(req, "read", ino, [&] {
        const FileEntry* entry = fi ? files.find(fi->fh) : nullptr;
        if (!entry) {
            fuse_reply_err(req, EIO);
            return;
        }
        if (off < 0 || static_cast<uint64_t>(off) >= entry->eof) {
            fuse_reply_buf(req, nullptr, 0);
            return;
        }
        const uint64_t start = static_cast<uint64_t>(off);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size, entry->eof - start));
        if (replyInPlace(req, *entry, start, n))
            return;
        // Kept from one request to the next (the loop is single-threaded): a fresh buffer of
        // 128 KiB each time would be allocated and zero-filled for every request.
        static std::vector<uint8_t> buffer;
        if (readFork(*entry, start, n, buffer) < 0) {
            fuse_reply_err(req, EIO);
            return;
        }
        fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.data()) + start % kBlockSize, n);
    });
}
