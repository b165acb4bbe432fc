/*
 * Declares a disk image whose blocks follow each other in file order, with checks and factories
 * for mapped files.
 */
#ifndef PELLIX_DEVICE_PRODOSORDERDISKIMAGE_H
#define PELLIX_DEVICE_PRODOSORDERDISKIMAGE_H

#include "Device/DiskImage.h"

#include <memory>
#include <new>

namespace Device {

class ProDOSOrderDiskImage : public DiskImage {
public:
    explicit ProDOSOrderDiskImage(MappedFile* file);

    static bool Validate(MappedFile* file, const std::nothrow_t&);
    // Never returns false: a missing, invalid or unevenly sized file throws, where the nothrow
    // form answers false.
    static bool Validate(MappedFile* file);
    static std::shared_ptr<BlockDevice> Open(MappedFile* file);
    static std::shared_ptr<BlockDevice> Create(const char* path, unsigned long blocks);

    std::shared_ptr<BlockCache> createBlockCache() override;
};

} // namespace Device

#endif
