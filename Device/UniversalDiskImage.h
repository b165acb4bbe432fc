#ifndef PELLIX_DEVICE_UNIVERSALDISKIMAGE_H
#define PELLIX_DEVICE_UNIVERSALDISKIMAGE_H

#include "Device/DiskImage.h"

#include <memory>
#include <new>

namespace Device {

// A 2IMG file: a 64-byte little-endian header, then the disk at the data offset the header
// names, in ProDOS order (format 1) or as DOS 3.3-order sectors (format 0). Format 2 holds the
// tracks of a .nib file: Open gives a NibbleImage for it.
class UniversalDiskImage : public DiskImage {
public:
    // `header`: the file's first kHeaderLength bytes, copied out and checked (Open does both).
    UniversalDiskImage(MappedFile* file, const unsigned char* header);
    ~UniversalDiskImage() override;

    static bool Validate(MappedFile* file, const std::nothrow_t&);
    static bool Validate(MappedFile* file);
    static std::shared_ptr<BlockDevice> Open(MappedFile* file);
    // In ProDOS order, or in DOS order (kDOSOrder) for a whole number of tracks.
    static std::shared_ptr<BlockDevice> Create(const char* path, unsigned long blocks,
                                               unsigned format = kProDOSOrder);

    bool readOnly() override;
    std::shared_ptr<BlockCache> createBlockCache() override;

    unsigned format() const { return _format; }
    unsigned flags() const { return _flags; }
    unsigned dataOffset() const { return _dataOffset; }
    unsigned dataLength() const { return _dataLength; }

    static constexpr unsigned kHeaderLength = 64;
    static constexpr unsigned kDOSOrder = 0;
    static constexpr unsigned kProDOSOrder = 1;
    static constexpr unsigned kNibbles = 2;
    static constexpr unsigned kLocked = 0x80000000;

private:
    // Copies the file's header into `header` (kHeaderLength bytes); whether it describes a 2IMG
    // image whose data lies within the file.
    static bool ReadHeader(MappedFile* file, unsigned char* header);
    static bool Valid(const unsigned char* header, uint64_t length);

    unsigned _format;
    unsigned _flags;
    unsigned _blocks;
    unsigned _dataOffset;
    unsigned _dataLength;
};

} // namespace Device

#endif
