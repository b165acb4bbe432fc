#ifndef PELLIX_DEVICE_SDKIMAGE_H
#define PELLIX_DEVICE_SDKIMAGE_H

#include "Device/BlockDevice.h"

#include <memory>
#include <new>

class MappedFile;

namespace Device {

// ShrinkIt disk archives. The archive is never read block by block: its first disk-image
// thread is extracted, once, into memory of the process's own (never a file), which then
// serves as a read-only ProDOS-order image. The size the archive claims is checked against
// what a disk can be and the memory available before anything is extracted.
class SDKImage {
public:
    SDKImage() = delete;

    static bool Validate(MappedFile* file, const std::nothrow_t&);
    static bool Validate(MappedFile* file);
    static std::shared_ptr<BlockDevice> Open(const char* path);
    // An archive in memory that cannot shrink under the reader (an expanded gzip file); it stays
    // the caller's and is read only while Open runs.
    static std::shared_ptr<BlockDevice> Open(MappedFile* file);
};

} // namespace Device

#endif
