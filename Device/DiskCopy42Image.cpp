#include "Device/DiskCopy42Image.h"

#include "Cache/MappedBlockCache.h"
#include "Device/POAdaptor.h"
#include "Endian/Endian.h"
#include "Endian/IOBuffer.h"
#include "File/MappedFile.h"
#include "Pellix/Exception.h"

#include <cstdio>
#include <cstring>

namespace Device {

namespace {

constexpr unsigned kNameLength = 63;
constexpr unsigned kDataSizeOffset = 64;
constexpr unsigned kDataChecksumOffset = 72;
constexpr unsigned kPrivateOffset = 82;
constexpr unsigned kPrivateWord = 0x0100;

unsigned char DiskFormat(unsigned long blocks) {
    switch (blocks) {
    case 800:
        return 0;
    case 1600:
        return 1;
    case 1440:
        return 2;
    case 2880:
        return 3;
    default:
        return 0xFF;
    }
}

unsigned char FormatByte(unsigned long blocks) {
    return blocks == 800 ? 0x12 : 0x22;
}

} // namespace

DiskCopy42Image::DiskCopy42Image(MappedFile* file) : DiskImage(file), _changed(false) {
    unsigned char* base = static_cast<unsigned char*>(address());
    setAdaptor(new POAdaptor(base + kHeaderLength));
    setBlocks(BigEndian::Read32(base, kDataSizeOffset) / kBlockSize);
}

DiskCopy42Image::~DiskCopy42Image() {
    if (!_changed)
        return;
    try {
        updateChecksum();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "DiskCopy42Image: checksum not updated: %s\n", e.what());
    }
}

void DiskCopy42Image::updateChecksum() {
    if (!file()->isValid() || length() < kHeaderLength)
        return;
    unsigned char* base = static_cast<unsigned char*>(address());
    // The data size was checked against the file when the image was opened; clamping it again
    // costs nothing and keeps the sum inside the mapping whatever happened to the header since.
    uint64_t dataSize = BigEndian::Read32(base, kDataSizeOffset);
    if (dataSize > length() - kHeaderLength)
        dataSize = length() - kHeaderLength;
    uint32_t sum = Checksum(base + kHeaderLength, static_cast<unsigned long>(dataSize));
    if (BigEndian::Read32(base, kDataChecksumOffset) != sum)
        BigEndian::Write32(base, kDataChecksumOffset, sum);
    file()->sync();
}

bool DiskCopy42Image::Validate(MappedFile* file, const std::nothrow_t&) {
    if (!file || !file->isValid() || file->length() < kHeaderLength)
        return false;
    const unsigned char* header = static_cast<const unsigned char*>(file->address());
    if (header[0] > kNameLength)
        return false;
    if (BigEndian::Read16(header, kPrivateOffset) != kPrivateWord)
        return false;
    uint32_t dataSize = BigEndian::Read32(header, kDataSizeOffset);
    if (dataSize % kBlockSize != 0)
        return false;
    // In 32 bits, 84 + a data size near 4 GiB wraps to a small number and passes.
    if (uint64_t{kHeaderLength} + dataSize > file->length())
        return false;
    if (Checksum(header + kHeaderLength, dataSize) !=
        BigEndian::Read32(header, kDataChecksumOffset))
        std::fprintf(stderr, "DiskCopy42Image::Validate: Warning: checksum invalid.\n");
    return true;
}

bool DiskCopy42Image::Validate(MappedFile* file) {
    if (!Validate(file, std::nothrow))
        throw Pellix::Exception("DiskCopy42Image::Validate: Invalid file format.");
    return true;
}

std::shared_ptr<BlockDevice> DiskCopy42Image::Open(MappedFile* file) {
    Validate(file);
    return std::make_shared<DiskCopy42Image>(file);
}

std::shared_ptr<BlockDevice> DiskCopy42Image::Create(const char* path, unsigned long blocks) {
    return Create(path, blocks, "Untitled");
}

std::shared_ptr<BlockDevice> DiskCopy42Image::Create(const char* path, unsigned long blocks,
                                                     const char* name) {
    // The header stores the data size in 32 bits; a larger disk would get a header that
    // describes a different disk than the file holds.
    if (blocks > UINT32_MAX / kBlockSize)
        throw Pellix::Exception("DiskCopy42Image::Create: Too many blocks for a DiskCopy image.");
    if (!name)
        name = "Untitled";
    unsigned dataSize = static_cast<unsigned>(blocks) * kBlockSize;
    auto file = MappedFile::Create(path, static_cast<size_t>(dataSize) + kHeaderLength);

    size_t nameLength = std::strlen(name);
    if (nameLength > kNameLength)
        nameLength = kNameLength;
    unsigned char header[kHeaderLength];
    BigEndian::IOBuffer io(header, sizeof header);
    io.write8(static_cast<unsigned char>(nameLength));
    io.writeBytes(name, static_cast<unsigned>(nameLength));
    io.setOffset(kDataSizeOffset, true);
    io.write32(dataSize);
    io.write32(0); // tag size
    io.write32(0); // data checksum: right for an all-zero data area
    io.write32(0); // tag checksum
    io.write8(DiskFormat(blocks));
    io.write8(FormatByte(blocks));
    io.write16(kPrivateWord);
    std::memcpy(file->address(), header, sizeof header);
    file->sync();
    return std::make_shared<DiskCopy42Image>(file.get());
}

uint32_t DiskCopy42Image::Checksum(const void* data, unsigned long length) {
    if (length & 1)
        return 0;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint32_t sum = 0;
    for (unsigned long i = 0; i < length; i += 2) {
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
        sum = sum >> 1 | sum << 31;
    }
    return sum;
}

void DiskCopy42Image::write(unsigned block, const void* buffer) {
    DiskImage::write(block, buffer);
    _changed = true;
}

std::shared_ptr<BlockCache> DiskCopy42Image::createBlockCache() {
    // The cache writes straight into the mapping, past write(), so any cache on a writable
    // image may change the data.
    if (!readOnly())
        _changed = true;
    return MappedBlockCache::Create(shared_from_this(),
                                    static_cast<unsigned char*>(address()) + kHeaderLength);
}

} // namespace Device
