#include "Device/FileSignature.h"

#include "Device/BlockDevice.h"
#include "Endian/Endian.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Device {

namespace {

// Large enough to reach the 13-sector VTOC: track 17 starts at 17 * 3328 = 56576, and its first
// sector ends at 56832, below 65536.
constexpr size_t kHead = 65536;
constexpr uint64_t kTracks35 = 35, kTracks40 = 40;
constexpr uint64_t kNibTrack = 6656, kNb2Track = 6384, kD13Track = 13 * 256;

// Repeats short reads until the request is filled, so a count below `length` means the file ended
// there; -1 means an error. The descriptor's own position is neither used nor moved, so callers
// may read head, trailer and data in whatever order they like.
ssize_t readAt(int fd, void* buffer, size_t length, off_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, length - done,
                            offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool startsWith(const unsigned char* head, size_t length, const char* magic, size_t magicLength) {
    return length >= magicLength && std::memcmp(head, magic, magicLength) == 0;
}

// A 13-sector image's VTOC, track 17 sector 0, as DOS 3.2 writes it.
bool hasDOS32VTOC(const unsigned char* head, size_t length) {
    size_t at = 17 * kD13Track;
    if (length < at + 256)
        return false;
    const unsigned char* v = head + at;
    return v[0x27] == 122 && v[0x35] == 13 && LittleEndian::Read16(v, 0x36) == 256;
}

// These formats are recognised by an exact length: 232960 bytes is 35 * 6656, a Nibble, and 116480
// is 35 * 3328, a Sector13. The six products all differ, so the order of the tests does not
// matter.
FileKind bySize(uint64_t size) {
    for (uint64_t tracks : {kTracks35, kTracks40}) {
        if (size == tracks * kNibTrack)
            return FileKind::Nibble;
        if (size == tracks * kNb2Track)
            return FileKind::Nibble62;
        if (size == tracks * kD13Track)
            return FileKind::Sector13;
    }
    return FileKind::Unknown;
}

// A DiskCopy 4.2 header: a name of at most 63 bytes, whole blocks of data, the private word
// 0x0100, and the data and tags filling the file to its last byte. A raw image passes that by
// chance only if its bytes are made to.
bool isDiskCopy42(const unsigned char* head, size_t length, uint64_t size) {
    constexpr size_t kHeader = 84;
    if (length < kHeader || head[0] > 63 || BigEndian::Read16(head, 82) != 0x0100)
        return false;
    const uint64_t data = BigEndian::Read32(head, 64), tags = BigEndian::Read32(head, 68);
    return data != 0 && data % 512 == 0 && kHeader + data + tags == size;
}

// A 2IMG header names one of the three orders it knows; the container checks the rest.
bool is2IMG(const unsigned char* head, size_t length) {
    return startsWith(head, length, "2IMG", 4) && length >= 16 &&
           LittleEndian::Read32(head, 12) <= 2;
}

// Binary II's first bytes, its 128-byte header, and NuFX's master header behind it.
constexpr size_t kBinaryIIHeader = 128;
const char kNuFX[] = "\x4e\xf5\x46\xe9\x6c\xe5";

bool isBinaryII(const unsigned char* head, size_t length) {
    return startsWith(head, length, "\x0a\x47\x4c", 3) && length > 18 && head[18] == 0x02;
}

FileKind byMagic(const unsigned char* head, size_t length, uint64_t size) {
    if (size == 0)
        return FileKind::Empty;
    if (is2IMG(head, length))
        return FileKind::TwoIMG;
    if (isDiskCopy42(head, length, size))
        return FileKind::DiskCopy42;
    if (startsWith(head, length, kNuFX, 6))
        return FileKind::NuFX;
    if (isBinaryII(head, length))
        return length > kBinaryIIHeader &&
                       startsWith(head + kBinaryIIHeader, length - kBinaryIIHeader, kNuFX, 6)
                   ? FileKind::NuFX
                   : FileKind::BinaryII;
    if (startsWith(head, length, "\x1f\x8b", 2))
        return FileKind::Gzip;
    if (startsWith(head, length, "PK\x03\x04", 4) || startsWith(head, length, "PK\x05\x06", 4))
        return FileKind::Zip;
    if (startsWith(head, length, "BZh", 3) && length > 3 && head[3] >= '1' && head[3] <= '9')
        return FileKind::Bzip2;
    if (startsWith(head, length, "WOZ1\xff\x0a\x0d\x0a", 8))
        return FileKind::WOZ1;
    if (startsWith(head, length, "WOZ2\xff\x0a\x0d\x0a", 8))
        return FileKind::WOZ2;
    return bySize(size);
}

// The gzip header's stored file name, if it has one.
std::string storedName(const unsigned char* head, size_t length) {
    if (length < 10 || !(head[3] & 0x08))
        return "";
    size_t at = 10;
    // The optional extra field comes before the name: two length bytes at offset 10, then that
    // many bytes. A length pointing past the head leaves the loop below nothing to read, and the
    // result is "".
    if (head[3] & 0x04) {
        if (length < 12)
            return "";
        at = 12 + LittleEndian::Read16(head, 10);
    }
    std::string name;
    for (; at < length && head[at]; ++at)
        name += head[at] >= 0x20 && head[at] < 0x7F ? static_cast<char>(head[at]) : '?';
    // The name ends with a zero byte; if none was met within the head, the name is cut off and is
    // dropped whole.
    return at < length ? name : "";
}

// Up to kHead bytes of what a gzip file holds; fewer when it ends or is damaged.
std::vector<unsigned char> inflateHead(int fd) {
    std::vector<unsigned char> out(kHead);
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // wrapper.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return {};
    std::vector<unsigned char> in(kHead);
    off_t offset = 0;
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int status = Z_OK;
    // Stops when the output is full, the stream ends, the data is damaged or the input runs out.
    // Whatever was decoded by then is kept.
    while (status == Z_OK && z.avail_out > 0) {
        if (z.avail_in == 0) {
            ssize_t n = readAt(fd, in.data(), in.size(), offset);
            if (n <= 0)
                break;
            offset += n;
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(n);
        }
        status = inflate(&z, Z_NO_FLUSH);
    }
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
}

} // namespace

FileIdentity FileSignature::Identify(const unsigned char* head, size_t length, uint64_t size) {
    FileIdentity id;
    id.size = size;
    id.kind = byMagic(head, length, size);
    if (id.kind == FileKind::Sector13)
        id.dos32 = hasDOS32VTOC(head, length);
    if (id.kind == FileKind::Gzip)
        id.innerName = storedName(head, length);
    return id;
}

FileIdentity FileSignature::Identify(const char* path) {
    FileIdentity id;
    // Not blocking: a FIFO named as an image would otherwise hold the open until a writer came.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return id;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::vector<unsigned char> head(kHead);
        ssize_t n = readAt(fd, head.data(), head.size(), 0);
        if (n >= 0) {
            id = Identify(head.data(), static_cast<size_t>(n), static_cast<uint64_t>(st.st_size));
            unsigned char trailer[4];
            // A gzip file has at least a 10-byte header and an 8-byte trailer, whose last four
            // bytes hold the uncompressed length.
            if (id.kind == FileKind::Gzip && st.st_size >= 18 &&
                readAt(fd, trailer, 4, st.st_size - 4) == 4) {
                // The trailer keeps the length modulo 2^32; the sizes that name a kind are small.
                id.innerSize = LittleEndian::Read32(trailer);
                std::vector<unsigned char> inner = inflateHead(fd);
                if (!inner.empty()) {
                    // Only one level is unwrapped: a gzip file inside a gzip file is reported as
                    // such, but not inflated in turn.
                    FileIdentity in = Identify(inner.data(), inner.size(), id.innerSize);
                    id.inner = in.kind;
                    id.innerDos32 = in.dos32;
                }
            }
        }
    }
    ::close(fd);
    return id;
}

std::string FileSignature::Describe(FileKind kind, bool dos32) {
    switch (kind) {
    case FileKind::Empty:
        return "an empty file";
    case FileKind::TwoIMG:
        return "a 2IMG image";
    case FileKind::DiskCopy42:
        return "a DiskCopy 4.2 image";
    case FileKind::NuFX:
        return "a ShrinkIt archive";
    case FileKind::BinaryII:
        return "a Binary II file";
    case FileKind::Gzip:
        return "a gzip file";
    case FileKind::Zip:
        return "a zip archive";
    case FileKind::Bzip2:
        return "a bzip2 file";
    case FileKind::WOZ1:
        return "a WOZ image (version 1)";
    case FileKind::WOZ2:
        return "a WOZ image (version 2)";
    case FileKind::Nibble:
        return "a nibble image (.nib)";
    case FileKind::Nibble62:
        return "a nibble image (.nb2)";
    case FileKind::Sector13:
        return dos32 ? "a 13-sector disk image (.d13) of a DOS 3.2 volume"
                     : "a 13-sector disk image (.d13)";
    case FileKind::Unknown:
        break;
    }
    return "";
}

unsigned FileSignature::ContainerType(FileKind kind) {
    switch (kind) {
    case FileKind::TwoIMG:
        return kImageType2IMG;
    case FileKind::DiskCopy42:
        return kImageTypeDC42;
    case FileKind::NuFX:
        return kImageTypeSDK;
    case FileKind::Gzip:
        return kImageTypeGzip;
    case FileKind::WOZ1:
    case FileKind::WOZ2:
        return kImageTypeWOZ;
    default:
        return 0;
    }
}

std::string FileSignature::DescribeContainer(unsigned type) {
    switch (type) {
    case kImageType2IMG:
        return "a 2IMG image";
    case kImageTypeDC42:
        return "a DiskCopy 4.2 image";
    case kImageTypeDavex:
        return "a Davex image";
    case kImageTypeSDK:
        return "a ShrinkIt archive";
    case kImageTypeProDOSOrder:
        return "a ProDOS-order image";
    case kImageTypeDOSOrder:
        return "a DOS-order image";
    case kImageTypeNibble:
        return "a nibble image";
    case kImageTypeWOZ:
        return "a WOZ image";
    case kImageTypeGzip:
        return "a gzip file";
    default:
        return "an image";
    }
}

std::string FileSignature::Describe(const FileIdentity& identity) {
    if (identity.kind != FileKind::Gzip)
        return Describe(identity.kind, identity.dos32);
    std::string inner = Describe(identity.inner, identity.innerDos32);
    // Empty here means that the trailer gave length 0 although some data was inflated, as with
    // exactly 4 GiB of contents. The stored name, or the plain phrase, is used instead.
    if (!inner.empty() && identity.inner != FileKind::Empty)
        return "a gzip file holding " + inner;
    if (!identity.innerName.empty())
        return "a gzip file holding \"" + identity.innerName + "\"";
    return "a gzip file";
}

} // namespace Device
