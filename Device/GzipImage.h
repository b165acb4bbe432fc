#ifndef PELLIX_DEVICE_GZIPIMAGE_H
#define PELLIX_DEVICE_GZIPIMAGE_H

#include "Device/MemoryImage.h"

#include <cstdint>
#include <memory>
#include <new>
#include <string>

class MappedFile;

namespace Device {

// A gzip file holding any other image. It is expanded once, when opened, into memory of the
// process's own (never a file) and opened from there as the image it holds, read-only.
class GzipImage {
public:
    GzipImage() = delete;

    // The gzip magic with the deflate method: 1F 8B 08.
    static bool Validate(MappedFile* file, const std::nothrow_t&);

    // The expanded bytes, read-only. Every member's CRC-32 and length are checked; an image
    // larger than limit or than the memory available is refused, at once when the file's own
    // length field claims it, otherwise as soon as the expansion passes it.
    static std::unique_ptr<MappedFile> Expand(MappedFile* file,
                                              uint64_t limit = MemoryImage::kGzipLimit);

    // The name the image inside goes by: the path without its ".gz".
    static std::string InnerName(const char* path);
};

} // namespace Device

#endif
