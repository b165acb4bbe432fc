#ifndef PELLIX_DEVICE_SDKIMAGE_H
#define PELLIX_DEVICE_SDKIMAGE_H

#include "Device/BlockDevice.h"

#include <memory>
#include <new>

class MappedFile;

namespace Device {

// ShrinkIt disk archives. The archive is never read block by block: its first disk-image
// thread is extracted to a temporary file, which then opens as a read-only ProDOS-order image.
class SDKImage {
public:
    SDKImage() = delete;

    static bool Validate(MappedFile* file, const std::nothrow_t&);
    static bool Validate(MappedFile* file);
    static std::shared_ptr<BlockDevice> Open(const char* path);
};

} // namespace Device

#endif
