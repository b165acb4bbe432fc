#include "Device/DavexDiskImage.h"

#include "Cache/MappedBlockCache.h"
#include "Device/POAdaptor.h"
#include "Endian/Endian.h"
#include "Endian/IOBuffer.h"
#include "File/MappedFile.h"
#include "Pellix/Exception.h"

#include <cstdint>
#include <cstring>

namespace Device {

const unsigned char DavexDiskImage::IdentityCheck[16] = {0x60, 'V', 'S', 'T', 'O', 'R', 'E', ' ',
                                                         '[',  'D', 'a', 'v', 'e', 'x', ']', 0x00};

namespace {

constexpr unsigned kBlocksOffset = 33;
constexpr unsigned kNameLength = 15;

} // namespace

DavexDiskImage::DavexDiskImage(MappedFile* file) : DiskImage(file) {
    // The header's block is not counted. Without the length test, an empty file would give 0 - 1
    // and wrap to a huge count.
    setBlocks(length() < kHeaderLength ? 0 : static_cast<unsigned>(length() / kBlockSize - 1));
    setAdaptor(new POAdaptor(static_cast<unsigned char*>(address()) + kHeaderLength));
}

DavexDiskImage::~DavexDiskImage() = default;

bool DavexDiskImage::Validate(MappedFile* file, const std::nothrow_t&) {
    if (!file || !file->isValid() || file->length() < kHeaderLength)
        return false;
    if (file->length() % kBlockSize != 0)
        return false;
    // Copied out of the mapping: a file that shrinks while it is probed is not a Davex image.
    unsigned char header[kHeaderLength];
    try {
        file->read(0, header, sizeof header);
    } catch (const Pellix::Exception&) {
        return false;
    }
    if (std::memcmp(header, IdentityCheck, sizeof IdentityCheck) != 0)
        return false;
    if (header[16] != 0)
        return false;
    // Compared in 64 bits: a file of 2^32 blocks or more must not match a header count that
    // wrapped.
    uint64_t dataBlocks = file->length() / kBlockSize - 1;
    // A file of 801 blocks must say 800 here, so a truncated or extended image is refused.
    if (LittleEndian::Read32(header, kBlocksOffset) != dataBlocks)
        return false;
    // Create() writes this 1, and the 0 at offset 16; changing a value on one side only would make
    // new images fail to open.
    return header[64] == 1;
}

bool DavexDiskImage::Validate(MappedFile* file) {
    if (!Validate(file, std::nothrow))
        throw Pellix::Exception("DavexDiskImage::Validate: Invalid file format.");
    return true;
}

std::shared_ptr<BlockDevice> DavexDiskImage::Open(MappedFile* file) {
    Validate(file);
    return std::make_shared<DavexDiskImage>(file);
}

std::shared_ptr<BlockDevice> DavexDiskImage::Create(const char* path, unsigned long blocks) {
    return Create(path, blocks, "Untitled");
}

std::shared_ptr<BlockDevice> DavexDiskImage::Create(const char* path, unsigned long blocks,
                                                    const char* name) {
    // The header's block count is 32 bits wide, and so is every block number.
    if (blocks > UINT32_MAX)
        throw Pellix::Exception("DavexDiskImage::Create: Too many blocks for a Davex image.");
    if (!name || !*name)
        name = "Untitled";
    auto file = MappedFile::Create(path, (static_cast<size_t>(blocks) + 1) * kBlockSize);

    size_t nameLength = std::strlen(name);
    if (nameLength > kNameLength)
        nameLength = kNameLength;
    unsigned char header[kHeaderLength];
    LittleEndian::IOBuffer io(header, sizeof header);
    io.writeBytes(IdentityCheck, sizeof IdentityCheck);
    io.write8(0);
    io.write8(0);
    io.write8(0x10);
    // The byte at 32 puts the block count at 33, where Validate() reads it. The name's length
    // follows at 41 and its text at 42, ending by 56 at the latest, clear of the field at 64.
    io.setOffset(32, true);
    io.write8(1);
    io.write32(static_cast<unsigned>(blocks));
    io.write32(0);
    io.write8(static_cast<unsigned char>(nameLength));
    io.writeBytes(name, static_cast<unsigned>(nameLength));
    io.setOffset(64, true);
    io.write8(1);
    io.write32(0);
    io.setOffset(kHeaderLength, true);
    file->write(0, header, sizeof header);
    file->sync();
    return std::make_shared<DavexDiskImage>(file.get());
}

std::shared_ptr<BlockCache> DavexDiskImage::createBlockCache() {
    reserveAll(); // the cache stores into the mapping itself
    return MappedBlockCache::Create(shared_from_this(),
                                    static_cast<unsigned char*>(address()) + kHeaderLength);
}

} // namespace Device
