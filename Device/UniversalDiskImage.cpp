#include "Device/UniversalDiskImage.h"

#include "Cache/MappedBlockCache.h"
#include "Device/DOAdaptor.h"
#include "Device/NibbleImage.h"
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
constexpr unsigned kTrackSize = 4096; // 16 sectors of 256 bytes

} // namespace

UniversalDiskImage::UniversalDiskImage(MappedFile* file, const unsigned char* header)
    : DiskImage(file) {
    _format = LittleEndian::Read32(header, kFormatOffset);
    _flags = LittleEndian::Read32(header, kFlagsOffset);
    _dataOffset = LittleEndian::Read32(header, kDataOffsetOffset);
    _dataLength = LittleEndian::Read32(header, kDataLengthOffset);
    // The block count is only meaningful in ProDOS order; DOS-order data is whole tracks of
    // sectors, and a partial last track would put blocks past the data.
    _blocks = _format == kDOSOrder ? _dataLength / kTrackSize * (kTrackSize / kBlockSize)
                                   : LittleEndian::Read32(header, kBlocksOffset);
    setBlocks(_blocks);
    unsigned char* data = static_cast<unsigned char*>(address()) + _dataOffset;
    if (_format == kDOSOrder)
        setAdaptor(new DOAdaptor(data));
    else
        setAdaptor(new POAdaptor(data));
}

UniversalDiskImage::~UniversalDiskImage() = default;

bool UniversalDiskImage::Validate(MappedFile* file, const std::nothrow_t&) {
    unsigned char header[kHeaderLength];
    return ReadHeader(file, header);
}

bool UniversalDiskImage::ReadHeader(MappedFile* file, unsigned char* header) {
    if (!file || !file->isValid() || file->length() < kHeaderLength)
        return false;
    // Copied out of the mapping: a file that shrinks while it is probed is not a 2IMG image.
    try {
        file->read(0, header, kHeaderLength);
    } catch (const Pellix::Exception&) {
        return false;
    }
    return Valid(header, file->length());
}

bool UniversalDiskImage::Valid(const unsigned char* header, uint64_t length) {
    if (std::memcmp(header, "2IMG", 4) != 0)
        return false;
    const unsigned format = LittleEndian::Read32(header, kFormatOffset);
    if (format != kProDOSOrder && format != kDOSOrder && format != kNibbles)
        return false;
    // The header's fields are 32 bits wide but their sums and products are not: computed in 32
    // bits, a huge block count or data offset would wrap and pass, and blocks would then be
    // read from outside the mapping.
    const uint64_t dataLength = LittleEndian::Read32(header, kDataLengthOffset);
    if (format == kProDOSOrder &&
        dataLength != uint64_t(LittleEndian::Read32(header, kBlocksOffset)) * kBlockSize)
        return false;
    if (format == kDOSOrder && dataLength < kTrackSize)
        return false;
    if (format == kNibbles && NibbleImage::TrackLength(dataLength) == 0)
        return false;
    const uint64_t end = LittleEndian::Read32(header, kDataOffsetOffset) + dataLength;
    return end <= length;
}

bool UniversalDiskImage::Validate(MappedFile* file) {
    if (!Validate(file, std::nothrow))
        throw Pellix::Exception("UniversalDiskImage::Validate: Invalid file format.");
    return true;
}

std::shared_ptr<BlockDevice> UniversalDiskImage::Open(MappedFile* file) {
    // One copy of the header, checked and then used: read again from the file, it could have
    // been written meanwhile and name data outside it.
    unsigned char header[kHeaderLength];
    if (!ReadHeader(file, header))
        throw Pellix::Exception("UniversalDiskImage::Validate: Invalid file format.");
    // Nibble tracks are copied out and decoded here and now; the mapping is not needed past
    // that.
    if (LittleEndian::Read32(header, kFormatOffset) == kNibbles)
        return std::make_shared<NibbleImage>(*file, LittleEndian::Read32(header, kDataOffsetOffset),
                                             LittleEndian::Read32(header, kDataLengthOffset),
                                             "UniversalDiskImage::Open");
    return std::make_shared<UniversalDiskImage>(file, header);
}

std::shared_ptr<BlockDevice> UniversalDiskImage::Create(const char* path, unsigned long blocks,
                                                        unsigned format) {
    if (format != kProDOSOrder && (format != kDOSOrder || blocks % (kTrackSize / kBlockSize)))
        throw Pellix::Exception(
            "UniversalDiskImage::Create: DOS order needs whole tracks of 8 blocks.");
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
    io.write32(format);
    io.write32(0); // flags
    io.write32(static_cast<unsigned>(blocks));
    io.write32(kHeaderLength); // data offset
    io.write32(dataLength);
    io.setOffset(kHeaderLength, true);
    file->write(0, header, sizeof header);
    return std::make_shared<UniversalDiskImage>(file.get(), header);
}

bool UniversalDiskImage::readOnly() {
    return (_flags & kLocked) || DiskImage::readOnly();
}

std::shared_ptr<BlockCache> UniversalDiskImage::createBlockCache() {
    reserveAll(); // the cache stores into the mapping itself
    if (_format != kProDOSOrder)
        return DiskImage::createBlockCache();
    return MappedBlockCache::Create(shared_from_this(),
                                    static_cast<unsigned char*>(address()) + _dataOffset);
}

} // namespace Device
