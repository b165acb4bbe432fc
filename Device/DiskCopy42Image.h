#ifndef PELLIX_DEVICE_DISKCOPY42IMAGE_H
#define PELLIX_DEVICE_DISKCOPY42IMAGE_H

#include "Device/DiskImage.h"

#include <cstdint>
#include <memory>
#include <new>

namespace Device {

// A DiskCopy 4.2 file: an 84-byte big-endian header holding a checksum of the data, then the
// blocks in ProDOS order. The checksum is brought up to date when a changed image is synced and
// when it closes.
class DiskCopy42Image : public DiskImage {
public:
    explicit DiskCopy42Image(MappedFile* file);
    ~DiskCopy42Image() override;

    static bool Validate(MappedFile* file, const std::nothrow_t&);
    static bool Validate(MappedFile* file);
    static std::shared_ptr<BlockDevice> Open(MappedFile* file);
    static std::shared_ptr<BlockDevice> Create(const char* path, unsigned long blocks);
    static std::shared_ptr<BlockDevice> Create(const char* path, unsigned long blocks,
                                               const char* name);

    static uint32_t Checksum(const void* data, unsigned long length);
    // The same sum of `length` bytes at `offset` of a mapped file, read through MappedMemory
    // (EIO when the file no longer holds them).
    static uint32_t Checksum(const MappedFile& file, size_t offset, unsigned long length);

    void write(unsigned block, const void* buffer) override;
    // Brings the checksum up to date before the image reaches the disk, so that a synced
    // image is whole whatever happens next.
    void sync() override;
    std::shared_ptr<BlockCache> createBlockCache() override;

    static constexpr unsigned kHeaderLength = 84;

private:
    static bool Validate(const MappedFile& file, const unsigned char* header);
    void updateChecksum();

    bool _changed;
};

} // namespace Device

#endif
