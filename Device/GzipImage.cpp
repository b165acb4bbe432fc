#include "Device/GzipImage.h"

#include "Device/MemoryImage.h"
#include "Endian/Endian.h"
#include "File/MappedFile.h"
#include "Pellix/Exception.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <strings.h>
#include <zlib.h>

namespace Device {

namespace {

const unsigned char kMagic[3] = {0x1F, 0x8B, 0x08};
// Magic, flags, time, extra flags, system: the least a member holds before its data; and the
// CRC-32 and length behind it.
constexpr size_t kHeaderLength = 10;
constexpr size_t kTrailerLength = 8;

bool startsMember(const unsigned char* p, size_t length) {
    return length >= sizeof kMagic && std::memcmp(p, kMagic, sizeof kMagic) == 0;
}

[[noreturn]] void refuse(const std::string& why, int error) {
    throw Pellix::POSIXException("GzipImage::Expand: " + why, error);
}

} // namespace

bool GzipImage::Validate(MappedFile* file, const std::nothrow_t&) {
    return file && file->isValid() && file->length() >= kHeaderLength + kTrailerLength &&
           startsMember(static_cast<const unsigned char*>(file->address()), file->length());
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
    const unsigned char* in = static_cast<const unsigned char*>(file->address());
    const size_t inLength = file->length();

    // The expansion may not pass the limit nor the memory there is now. The last member's
    // length field (modulo 4 GiB) is the file's own claim: one past the bound is refused before
    // anything is expanded.
    uint64_t bound = limit;
    const uint64_t available = MemoryImage::AvailableMemory();
    const bool boundIsMemory = available < bound;
    if (boundIsMemory)
        bound = available;
    const uint64_t claimed = LittleEndian::Read32(in + inLength - 4);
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

    z_stream z{};
    // 16 + MAX_WBITS: a gzip wrapper, whose CRC-32 and length inflate checks itself.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        refuse("inflateInit2", ENOMEM);
    size_t fed = 0;
    uint64_t produced = 0;
    int status = Z_OK;
    std::string failure;
    int failureErrno = 0;
    for (;;) {
        if (z.avail_in == 0 && fed < inLength) {
            size_t part = inLength - fed < UINT_MAX ? inLength - fed : UINT_MAX;
            z.next_in = const_cast<Bytef*>(in + fed);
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
            size_t consumed = fed - z.avail_in;
            if (!startsMember(in + consumed, inLength - consumed))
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
    inflateEnd(&z);
    if (!failure.empty())
        refuse(failure, failureErrno);
    if (produced == 0)
        refuse("the image is empty", EINVAL);
    image->shrink(static_cast<size_t>(produced));
    image->protect();
    return image;
}

} // namespace Device
