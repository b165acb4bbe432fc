#include "Device/DOSOrderDiskImage.h"

#include "Device/DOAdaptor.h"
#include "Pellix/Exception.h"

namespace Device {

DOSOrderDiskImage::DOSOrderDiskImage(MappedFile* file) : DiskImage(file) {
    // A block's two sectors can lie anywhere in its track, so only whole 4096-byte tracks
    // count: a partial last track would send reads past the end of the file.
    setBlocks(static_cast<unsigned>(length() / 4096) * 8);
    setAdaptor(new DOAdaptor(address()));
}

bool DOSOrderDiskImage::Validate(MappedFile* file, const std::nothrow_t&) {
    return file && file->isValid() && (file->length() & 0x1FF) == 0;
}

bool DOSOrderDiskImage::Validate(MappedFile* file) {
    if (!file || !file->isValid())
        throw Pellix::Exception("DOSOrderDiskImage::Validate: File not set.");
    if (!Validate(file, std::nothrow))
        throw Pellix::Exception("DOSOrderDiskImage::Validate: Invalid file format.");
    return true;
}

std::shared_ptr<BlockDevice> DOSOrderDiskImage::Open(MappedFile* file) {
    Validate(file);
    return std::make_shared<DOSOrderDiskImage>(file);
}

std::shared_ptr<BlockDevice> DOSOrderDiskImage::Create(const char* path, unsigned long blocks) {
    auto file = MappedFile::Create(path, blocks * 512);
    return std::make_shared<DOSOrderDiskImage>(file.get());
}

} // namespace Device
