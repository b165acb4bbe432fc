#include "Device/UniversalDiskImage.h"

#include "Cache/MappedBlockCache.h"
#include "Device/POAdaptor.h"
#include "Endian/Endian.h"
#include "Endian/IOBuffer.h"
#include "File/MappedFile.h"
#include "Pellix/Exception.h"

#include <cstdint>
#include <cstring>

namespace Device {

namespace {

constexpr unsigned kFormatOffset = 12;
constexpr unsigned kFlagsOffset = 16;
constexpr unsigned kBlocksOffset = 20;
constexpr unsigned kDataOffsetOffset = 24;
constexpr unsigned kDataLengthOffset = 28;

} // namespace

UniversalDiskImage::UniversalDiskImage(MappedFile* file) : DiskImage(file) {
    const void* header = address();
    _format = LittleEndian::Read32(header, kFormatOffset);
    _flags = LittleEndian::Read32(header, kFlagsOffset);
    _blocks = LittleEndian::Read32(header, kBlocksOffset);
    _dataOffset = LittleEndian::Read32(header, kDataOffsetOffset);
    _dataLength = LittleEndian::Read32(header, kDataLengthOffset);
    setBlocks(_blocks);
    setAdaptor(new POAdaptor(static_cast<unsigned char*>(address()) + _dataOffset));
}

UniversalDiskImage::~UniversalDiskImage() = default;

bool UniversalDiskImage::Validate(MappedFile* file, const std::nothrow_t&) {
    if (!file || !file->isValid() || file->length() < kHeaderLength)
        return false;
    const unsigned char* header = static_cast<const unsigned char*>(file->address());
    if (std::memcmp(header, "2IMG", 4) != 0)
        return false;
    if (LittleEndian::Read32(header, kFormatOffset) != kProDOSOrder)
        return false;
    // The header's fields are 32 bits wide but their sums and products are not: computed in 32
    // bits, a huge block count or data offset would wrap and pass, and blocks would then be
    // read from outside the mapping.
    uint64_t blocks = LittleEndian::Read32(header, kBlocksOffset);
    uint64_t dataBytes = blocks * kBlockSize;
    if (LittleEndian::Read32(header, kDataLengthOffset) != dataBytes)
        return false;
    uint64_t end = LittleEndian::Read32(header, kDataOffsetOffset) + dataBytes;
    return end <= file->length();
}

bool UniversalDiskImage::Validate(MappedFile* file) {
    if (!Validate(file, std::nothrow))
        throw Pellix::Exception("UniversalDiskImage::Validate: Invalid file format.");
    return true;
}

std::shared_ptr<BlockDevice> UniversalDiskImage::Open(MappedFile* file) {
    Validate(file);
    return std::make_shared<UniversalDiskImage>(file);
}

std::shared_ptr<BlockDevice> UniversalDiskImage::Create(const char* path, unsigned long blocks) {
    // The header stores the data length in 32 bits; a longer data area could not be described.
    if (blocks > UINT32_MAX / kBlockSize)
        throw Pellix::Exception("UniversalDiskImage::Create: Too many blocks for a 2IMG image.");
    unsigned dataLength = static_cast<unsigned>(blocks) * kBlockSize;
    auto file = MappedFile::Create(path, static_cast<size_t>(dataLength) + kHeaderLength);

    unsigned char header[kHeaderLength];
    LittleEndian::IOBuffer io(header, sizeof header);
    io.writeBytes("2IMG", 4);
    io.writeBytes("ZNBR", 4);
    io.write16(kHeaderLength);
    io.write16(1); // version
    io.write32(kProDOSOrder);
    io.write32(0); // flags
    io.write32(static_cast<unsigned>(blocks));
    io.write32(kHeaderLength); // data offset
    io.write32(dataLength);
    io.setOffset(kHeaderLength, true);
    std::memcpy(file->address(), header, sizeof header);
    return std::make_shared<UniversalDiskImage>(file.get());
}

bool UniversalDiskImage::readOnly() {
    return (_flags & kLocked) || DiskImage::readOnly();
}

std::shared_ptr<BlockCache> UniversalDiskImage::createBlockCache() {
    if (_format != kProDOSOrder)
        return DiskImage::createBlockCache();
    return MappedBlockCache::Create(shared_from_this(),
                                    static_cast<unsigned char*>(address()) + _dataOffset);
}

} // namespace Device
