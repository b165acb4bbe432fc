#include "Device/GzipImage.h"

#include "Device/MemoryImage.h"
#include "Endian/Endian.h"
#include "File/MappedFile.h"
#include "Pellix/Exception.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <strings.h>
#include <vector>
#include <zlib.h>

namespace Device {

namespace {

const unsigned char kMagic[3] = {0x1F, 0x8B, 0x08};
// Magic, flags, time, extra flags, system: the least a member holds before its data; and the
// CRC-32 and length behind it.
constexpr size_t kHeaderLength = 10;
constexpr size_t kTrailerLength = 8;

// How much of the file is copied out for inflate at a time.
constexpr size_t kInputPiece = 65536;

// inflateEnd however the expansion ends, a throw included.
struct Inflater {
    z_stream z{};
    bool live = false;
    ~Inflater() {
        if (live)
            inflateEnd(&z);
    }
};

[[noreturn]] void refuse(const std::string& why, int error) {
    throw Pellix::POSIXException("GzipImage::Expand: " + why, error);
}

} // namespace

bool GzipImage::Validate(MappedFile* file, const std::nothrow_t&) {
    // Copied out of the mapping, as every byte of the file is: a file that shrinks while it is
    // probed is no gzip file.
    unsigned char magic[sizeof kMagic];
    return file && file->isValid() && file->length() >= kHeaderLength + kTrailerLength &&
           file->read(0, magic, sizeof magic, std::nothrow) &&
           std::memcmp(magic, kMagic, sizeof kMagic) == 0;
}

std::string GzipImage::InnerName(const char* path) {
    std::string name = path ? path : "";
    if (name.size() > 3 && ::strcasecmp(name.c_str() + name.size() - 3, ".gz") == 0)
        name.resize(name.size() - 3);
    return name;
}

std::unique_ptr<MappedFile> GzipImage::Expand(MappedFile* file, uint64_t limit) {
    if (!Validate(file, std::nothrow))
        throw Pellix::Exception("GzipImage::Validate: Invalid file format.");
    const size_t inLength = file->length();

    // The expansion may not pass the limit nor the memory there is now. The last member's
    // length field (modulo 4 GiB) is the file's own claim: one past the bound is refused before
    // anything is expanded.
    uint64_t bound = limit;
    const uint64_t available = MemoryImage::AvailableMemory();
    const bool boundIsMemory = available < bound;
    if (boundIsMemory)
        bound = available;
    unsigned char trailer[4];
    try {
        file->read(inLength - sizeof trailer, trailer, sizeof trailer);
    } catch (const Pellix::Exception& e) {
        refuse(e.what(), e.error() ? e.error() : EIO);
    }
    const uint64_t claimed = LittleEndian::Read32(trailer);
    MemoryImage::CheckClaim("GzipImage::Expand", "the gzip file", claimed, limit);
    auto describeBound = [&] {
        return boundIsMemory ? "the " + std::to_string(bound) + " bytes of memory available"
                             : "the limit of " + MemoryImage::Describe(bound);
    };

    // One byte more than the bound is room enough to see that the expansion goes past it; no
    // page of the reservation costs memory until it is written.
    std::unique_ptr<MappedFile> image;
    try {
        image = MappedFile::CreateAnonymous(static_cast<size_t>(bound + 1));
    } catch (const Pellix::Exception& e) {
        refuse("no room to expand into (" + MemoryImage::Describe(bound + 1) + ")", e.error());
    }
    unsigned char* out = static_cast<unsigned char*>(image->address());

    Inflater inflater;
    z_stream& z = inflater.z;
    // 16 + MAX_WBITS: a gzip wrapper, whose CRC-32 and length inflate checks itself.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        refuse("inflateInit2", ENOMEM);
    inflater.live = true;
    // The file is fed to inflate in pieces copied out of the mapping, never from the mapping
    // itself: a file that shrinks meanwhile ends the expansion with EIO.
    std::vector<unsigned char> piece(kInputPiece);
    size_t fed = 0;
    uint64_t produced = 0;
    int status = Z_OK;
    std::string failure;
    int failureErrno = 0;
    for (;;) {
        if (z.avail_in == 0 && fed < inLength) {
            const size_t part = std::min(inLength - fed, piece.size());
            try {
                file->read(fed, piece.data(), part);
            } catch (const Pellix::Exception& e) {
                failure = e.what();
                failureErrno = e.error() ? e.error() : EIO;
                break;
            }
            z.next_in = piece.data();
            z.avail_in = static_cast<uInt>(part);
            fed += part;
        }
        uint64_t room = bound + 1 - produced;
        z.next_out = out + produced;
        z.avail_out = static_cast<uInt>(room < UINT_MAX ? room : UINT_MAX);
        const uInt offered = z.avail_out;
        const uInt before = z.avail_in;
        status = inflate(&z, Z_NO_FLUSH);
        produced += offered - z.avail_out;
        if (produced > bound) {
            failure = "the image expands past " + describeBound();
            failureErrno = boundIsMemory ? ENOMEM : EFBIG;
            break;
        }
        if (status == Z_STREAM_END) {
            // Members may follow one another; anything else behind the last is ignored, as
            // gzip itself does.
            const size_t consumed = fed - z.avail_in;
            if (inLength - consumed < sizeof kMagic)
                break;
            // The next bytes are nearly always still in the piece inflate was given.
            unsigned char next[sizeof kMagic];
            if (z.avail_in >= sizeof next) {
                std::memcpy(next, z.next_in, sizeof next);
            } else {
                try {
                    file->read(consumed, next, sizeof next);
                } catch (const Pellix::Exception& e) {
                    failure = e.what();
                    failureErrno = e.error() ? e.error() : EIO;
                    break;
                }
            }
            if (std::memcmp(next, kMagic, sizeof kMagic) != 0)
                break;
            inflateReset(&z);
            continue;
        }
        if (status == Z_MEM_ERROR) {
            failure = "out of memory";
            failureErrno = ENOMEM;
            break;
        }
        if (status != Z_OK && status != Z_BUF_ERROR) {
            failure = std::string("damaged data (") + (z.msg ? z.msg : "inflate error") + ")";
            failureErrno = EIO;
            break;
        }
        if (z.avail_in == 0 && fed == inLength && before == 0) {
            failure = "the file ends before its data does";
            failureErrno = EIO;
            break;
        }
        if (status == Z_BUF_ERROR && z.avail_in != 0 && offered != 0) {
            failure = "damaged data (no progress)";
            failureErrno = EIO;
            break;
        }
    }
    if (!failure.empty())
        refuse(failure, failureErrno);
    if (produced == 0)
        refuse("the image is empty", EINVAL);
    image->shrink(static_cast<size_t>(produced));
    image->protect();
    return image;
}

} // namespace Device
