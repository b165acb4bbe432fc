#include "Device/ProDOSOrderDiskImage.h"

#include "Cache/MappedBlockCache.h"
#include "Device/POAdaptor.h"
#include "Pellix/Exception.h"

namespace Device {

ProDOSOrderDiskImage::ProDOSOrderDiskImage(MappedFile* file) : DiskImage(file) {
    setBlocks(static_cast<unsigned>(length() / 512));
    setAdaptor(new POAdaptor(address()));
}

bool ProDOSOrderDiskImage::Validate(MappedFile* file, const std::nothrow_t&) {
    // The low nine bits must be clear: 143360 bytes (280 blocks) pass, 143361 do not.
    return file && file->isValid() && (file->length() & 0x1FF) == 0;
}

bool ProDOSOrderDiskImage::Validate(MappedFile* file) {
    if (!file || !file->isValid())
        throw Pellix::Exception("ProDOSOrderDiskImage::Validate: File not set.");
    if (!Validate(file, std::nothrow))
        throw Pellix::Exception("ProDOSOrderDiskImage::Validate: Invalid file format.");
    return true;
}

std::shared_ptr<BlockDevice> ProDOSOrderDiskImage::Open(MappedFile* file) {
    Validate(file);
    return std::make_shared<ProDOSOrderDiskImage>(file);
}

std::shared_ptr<BlockDevice> ProDOSOrderDiskImage::Create(const char* path, unsigned long blocks) {
    auto file = MappedFile::Create(path, blocks * 512);
    return std::make_shared<ProDOSOrderDiskImage>(file.get());
}

// The blocks lie in order in the mapping, so the mapping itself serves as the cache.
std::shared_ptr<BlockCache> ProDOSOrderDiskImage::createBlockCache() {
    reserveAll(); // the cache stores into the mapping itself
    return MappedBlockCache::Create(shared_from_this(), address());
}

} // namespace Device
