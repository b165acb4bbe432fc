#ifndef PELLIX_DEVICE_DAVEXDISKIMAGE_H
#define PELLIX_DEVICE_DAVEXDISKIMAGE_H

#include "Device/DiskImage.h"

#include <memory>
#include <new>

namespace Device {

// A Davex image: one 512-byte little-endian header block, then the blocks in ProDOS order.
// Never found by probing; chosen by extension or format option only.
class DavexDiskImage : public DiskImage {
public:
    explicit DavexDiskImage(MappedFile* file);
    ~DavexDiskImage() override;

    static bool Validate(MappedFile* file, const std::nothrow_t&);
    static bool Validate(MappedFile* file);
    static std::shared_ptr<BlockDevice> Open(MappedFile* file);
    static std::shared_ptr<BlockDevice> Create(const char* path, unsigned long blocks);
    static std::shared_ptr<BlockDevice> Create(const char* path, unsigned long blocks,
                                               const char* name);

    std::shared_ptr<BlockCache> createBlockCache() override;

    static const unsigned char IdentityCheck[16];
    static constexpr unsigned kHeaderLength = 512;
};

} // namespace Device

#endif
