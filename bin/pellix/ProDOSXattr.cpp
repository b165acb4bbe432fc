// Extended attributes of pellix: the ProDOS metadata that a POSIX attribute record cannot carry.

#include "bin/pellix/ProDOSFS.h"

#include "bin/common/Reply.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Answers listxattr and getxattr requests for a ProDOS volume, building most values from the
// file's directory entry. A request turns away the root, loads the entry its inode names and turns
// away what is not a file. It then either collects the names that apply or picks one function by
// name, which sends the reply itself. Both paths use the same tests of storage type, file type and
// aux type, so that the names listed match the values served. The Finder info of an extended file
// and its resource fork take a further look at the disk, through Normalize.
constexpr unsigned kBlockSize = 512;
constexpr size_t kFinderInfoSize = 32;

const char kFileTypeName[] = "prodos.FileType";
const char kAuxTypeName[] = "prodos.AuxType";
const char kResourceForkName[] = "prodos.ResourceFork";
const char kFinderInfoName[] = "com.apple.FinderInfo";
const char kTextEncodingName[] = "com.apple.TextEncoding";
const char kCharsetName[] = "user.charset";
const char kMimeTypeName[] = "user.mime_type";

const char kTextEncoding[] = "MACINTOSH;0";
const char kCharset[] = "macintosh";

// ProDOS storage types 1 to 3 are seedling, sapling and tree, whose blocks hold one fork. Type 5,
// an extended file, leads to two such forks instead, which is why callers test it apart.
bool isFileStorage(unsigned storageType) {
    return storageType >= 1 && storageType <= 3;
}

// Directories and volume headers have other storage types, so they list no names and refuse a
// lookup by name.
bool hasAttributes(unsigned storageType) {
    return isFileStorage(storageType) || storageType == 5;
}

// The Finder type and creator (8 bytes) that stand for a ProDOS file type and aux type.
void setCreator(uint8_t* info, unsigned fileType, unsigned auxType) {
    // The default packs both ProDOS types into the Finder type, high byte of the aux type first:
    // file type 0x06 with aux type 0x2000 gives 'p', 06, 20, 00, then the creator pdos.
    info[0] = 'p';
    info[1] = static_cast<uint8_t>(fileType);
    info[2] = static_cast<uint8_t>(auxType >> 8);
    info[3] = static_cast<uint8_t>(auxType);
    std::memcpy(info + 4, "pdos", 4);

    // Stays null for a pair without a Finder type of its own, which keeps the packed bytes above.
    // File type 0x04 with aux type 0x0000 becomes TEXT, but with aux type 0x0100 it stays 'p', 04,
    // 01, 00.
    const char* type = nullptr;
    switch (fileType) {
    case 0x00:
        if (auxType == 0x0000)
            type = "BINA";
        break;
    case 0x04:
        if (auxType == 0x0000)
            type = "TEXT";
        break;
    case 0x50:
        if (auxType == 0x5445)
            type = "TEXT";
        break;
    case 0xB0:
        type = "TEXT";
        break;
    case 0xB3:
        if ((auxType >> 8) != 0xDB)
            type = "PS16";
        break;
    case 0xD7:
        if (auxType == 0x0000)
            type = "MIDI";
        break;
    case 0xD8:
        if (auxType == 0x0000)
            type = "AIFF";
        else if (auxType == 0x0001)
            type = "AIFC";
        break;
    case 0xE0:
        if (auxType == 0x0005) {
            // This pair has its own creator too, so all eight bytes are replaced and not just the
            // first four.
            std::memcpy(info, "dImgdCpy", 8);
            return;
        }
        break;
    case 0xFF:
        type = "PSYS";
        break;
    }
    if (type)
        std::memcpy(info, type, 4);
}

// Decides both whether the encoding and charset names are listed and whether their values are
// served; a change here moves the two together.
bool isTextFile(unsigned fileType, unsigned auxType) {
    return fileType == 0x04 || fileType == 0xB0 || (fileType == 0x50 && auxType == 0x5445);
}

// Null means that the file has no MIME type attribute. The test for 0x04 is narrower than in
// isTextFile: with aux type 0x0100 such a file has a charset but no MIME type.
const char* mimeType(unsigned fileType, unsigned auxType) {
    if ((fileType == 0x04 && auxType == 0x0000) || (fileType == 0x50 && auxType == 0x5445) ||
        fileType == 0xB0)
        return "text/plain";
    if (fileType == 0xC0 && auxType == 0x8006)
        return "image/gif";
    if (fileType == 0xE0 && auxType == 0x8000)
        return "application/x-BinaryII";
    if (fileType == 0xE0 && auxType == 0x8002)
        return "application/x-Shrinkit";
    return nullptr;
}

// The value functions share one signature so that prodos_getxattr can call them through a pointer.
// Each must reply exactly once, and those with short values ignore the position.
void xattr_filetype(FileEntry& entry, fuse_req_t req, size_t size, uint32_t) {
    const uint8_t value = static_cast<uint8_t>(entry.fileType);
    Daemon::replyXattr(req, &value, 1, size);
}

void xattr_auxtype(FileEntry& entry, fuse_req_t req, size_t size, uint32_t) {
    // Low byte first whatever the host's byte order: aux type 0x2000 is sent as 00 20.
    const uint8_t value[2] = {static_cast<uint8_t>(entry.auxType),
                              static_cast<uint8_t>(entry.auxType >> 8)};
    Daemon::replyXattr(req, value, 2, size);
}

void xattr_textencoding(FileEntry& entry, fuse_req_t req, size_t size, uint32_t) {
    if (!isTextFile(entry.fileType, entry.auxType))
        fuse_reply_err(req, Daemon::kNoAttribute);
    else
        Daemon::replyXattr(req, kTextEncoding, sizeof kTextEncoding - 1, size);
}

void xattr_charset(FileEntry& entry, fuse_req_t req, size_t size, uint32_t) {
    if (!isTextFile(entry.fileType, entry.auxType))
        fuse_reply_err(req, Daemon::kNoAttribute);
    else
        Daemon::replyXattr(req, kCharset, sizeof kCharset - 1, size);
}

void xattr_mimetype(FileEntry& entry, fuse_req_t req, size_t size, uint32_t) {
    const char* mime = mimeType(entry.fileType, entry.auxType);
    if (!mime)
        fuse_reply_err(req, Daemon::kNoAttribute);
    else
        Daemon::replyXattr(req, mime, std::strlen(mime), size);
}

void xattr_finfo(FileEntry& entry, fuse_req_t req, size_t size, uint32_t) {
    uint8_t info[kFinderInfoSize] = {};
    if (isFileStorage(entry.storageType)) {
        setCreator(info, entry.fileType, entry.auxType);
    } else if (entry.storageType == 5) {
        ExtendedEntry extended{};
        // Fork 1 is the resource fork. Normalize rewrites the entry to describe that fork, so the
        // storage type is tested again: anything but 1 to 3 now means a damaged file.
        if (disk->Normalize(entry, 1, &extended) < 0 || !isFileStorage(entry.storageType)) {
            fuse_reply_err(req, EIO);
            return;
        }
        std::memcpy(info, extended.finderInfo, 16);
        std::memcpy(info + 16, extended.extendedFinderInfo, 16);
        // Only the type and creator are compared. When they are all zero they are made up from the
        // ProDOS types, while the other 24 bytes stay as the disk has them.
        static const uint8_t kNoTypeCreator[8] = {};
        if (std::memcmp(info, kNoTypeCreator, 8) == 0)
            setCreator(info, entry.fileType, entry.auxType);
    } else {
        fuse_reply_err(req, Daemon::kNoAttribute);
        return;
    }
    Daemon::replyXattr(req, info, kFinderInfoSize, size);
}

void xattr_rfork(FileEntry& entry, fuse_req_t req, size_t size, uint32_t position) {
    if (entry.storageType != 5) {
        fuse_reply_err(req, Daemon::kNoAttribute);
        return;
    }
    // From here on the entry describes the resource fork, so its eof is the length of that fork
    // and not of the data fork.
    if (disk->Normalize(entry, 1, nullptr) < 0 || !isFileStorage(entry.storageType)) {
        fuse_reply_err(req, EIO);
        return;
    }
    // A size of zero asks for the length alone, so it is answered before any limit is applied or
    // any block is read.
    if (size == 0) {
        fuse_reply_xattr(req, entry.eof);
        return;
    }
#ifndef __APPLE__
    // Without a position argument a caller cannot read the fork piecewise, so a part of it would
    // pass for the whole value: the fork comes in one piece or not at all, as any value does.
    // One that the kernel can never carry gets E2BIG, as the kernel itself answers then.
    if (entry.eof > Daemon::kKernelXattrMax) {
        fuse_reply_err(req, E2BIG);
        return;
    }
    if (size < entry.eof) {
        fuse_reply_err(req, ERANGE);
        return;
    }
#endif
    const uint64_t start = position;
    // Clips the request to the fork: with an eof of 1000, position 600 and size 4096 end at 1000
    // and give 400 bytes. A position at or past the eof, or an empty fork, gives an empty reply.
    const uint64_t end = std::min<uint64_t>(start + size, entry.eof);
    const size_t n = start >= end ? 0 : static_cast<size_t>(end - start);
    if (n == 0) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    std::vector<uint8_t> buffer;
    if (readFork(entry, start, n, buffer) < 0) {
        fuse_reply_err(req, EIO);
        return;
    }
    // The buffer begins at the block that holds start, so the wanted bytes lie start % 512 into
    // it: 88 for a start of 600.
    fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.data()) + start % kBlockSize, n);
}

// Reads the entry an inode names; false (after replying) when it has no attributes.
bool fetchFileEntry(fuse_req_t req, fuse_ino_t ino, FileEntry& entry, bool* hasNone) {
    uint8_t block[kBlockSize];
    unsigned offset;
    if (fetchEntryBlock(ino, block, &offset) < 0) {
        fuse_reply_err(req, EIO);
        return false;
    }
    // True leaves the reply to the caller, even when *hasNone is set. After false the error has
    // been sent and *hasNone was not written, so callers return without looking at it.
    entry.Load(block + offset);
    *hasNone = !hasAttributes(entry.storageType);
    return true;
}

} // namespace

void prodos_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    std::fprintf(stderr, "listxattr %u\n", static_cast<unsigned>(ino));
    Daemon::serve(req, "listxattr", ino, [&] {
        if (ino == FUSE_ROOT_ID) {
            Daemon::replyXattr(req, nullptr, 0, size);
            return;
        }
        FileEntry entry{};
        bool hasNone;
        if (!fetchFileEntry(req, ino, entry, &hasNone))
            return;
        if (hasNone) {
            Daemon::replyXattr(req, nullptr, 0, size);
            return;
        }
        std::string list;
        // The length includes the terminating NUL, which is what separates the names in a
        // listxattr reply.
        auto add = [&list](const char* name) { list.append(name, std::strlen(name) + 1); };
        add(kFileTypeName);
        add(kAuxTypeName);
        if (entry.storageType == 5)
            add(kResourceForkName);
        add(kFinderInfoName);
        if (isTextFile(entry.fileType, entry.auxType)) {
            add(kTextEncodingName);
            add(kCharsetName);
        }
        if (mimeType(entry.fileType, entry.auxType))
            add(kMimeTypeName);
        std::fprintf(stderr, "%d %s\n", static_cast<int>(list.size()), list.c_str());
        Daemon::replyXattr(req, list.data(), list.size(), size);
    });
}

void prodos_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size,
                     uint32_t position) {
    std::fprintf(stderr, "getxattr: %u %s %u %u \n", static_cast<unsigned>(ino), name,
                 static_cast<unsigned>(size), position);
    Daemon::serve(req, "getxattr", ino, [&] {
        if (ino == FUSE_ROOT_ID) {
            fuse_reply_err(req, Daemon::kNoAttribute);
            return;
        }
        FileEntry entry{};
        bool hasNone;
        if (!fetchFileEntry(req, ino, entry, &hasNone))
            return;
        if (hasNone) {
            fuse_reply_err(req, Daemon::kNoAttribute);
            return;
        }
        using Value = void (*)(FileEntry&, fuse_req_t, size_t, uint32_t);
        // Stays null for an unknown name, and for the resource fork of a file that is not
        // extended; both get the no-attribute error below.
        Value value = nullptr;
        if (std::strcmp(name, kFileTypeName) == 0)
            value = xattr_filetype;
        else if (std::strcmp(name, kAuxTypeName) == 0)
            value = xattr_auxtype;
        else if (std::strcmp(name, kTextEncodingName) == 0)
            value = xattr_textencoding;
        else if (std::strcmp(name, kResourceForkName) == 0 && entry.storageType == 5)
            value = xattr_rfork;
        else if (std::strcmp(name, kFinderInfoName) == 0)
            value = xattr_finfo;
        else if (std::strcmp(name, kMimeTypeName) == 0)
            value = xattr_mimetype;
        else if (std::strcmp(name, kCharsetName) == 0)
            value = xattr_charset;
        if (!value) {
            fuse_reply_err(req, Daemon::kNoAttribute);
            return;
        }
        value(entry, req, size, position);
    });
}

// The form for a FUSE whose getxattr carries no position: values are read from their first byte.
void prodos_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    prodos_getxattr(req, ino, name, size, 0);
}
