// Arbitrary bytes as an image file: probing, then opening as every container type (a ShrinkIt
// archive and a gzip file included), reading every block of what opens, and writing it back through
// a read-write open.

#include "Device/BlockDevice.h"
#include "File/MappedFile.h"
#include "Pellix/Exception.h"
#include "support/DeviceProbe.h"
#include "support/ScratchImage.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace {

const unsigned kTypes[] = {
    0, // probe
    Device::kImageType2IMG,
    Device::kImageTypeDC42,
    Device::kImageTypeDavex,
    Device::kImageTypeProDOSOrder,
    Device::kImageTypeDOSOrder,
    Device::kImageTypeNibble,
    Device::kImageTypeWOZ,
    Device::kImageTypeGzip,
};

// Whatever opens from a ShrinkIt archive or a gzip file is expanded, and may hold more blocks
// than the input has bytes.
bool expands(bool gzip, unsigned type) {
    return gzip || type == Device::kImageTypeSDK || type == Device::kImageTypeGzip;
}

void openAndRead(const char* path, unsigned type, uint64_t maxBytes) {
    try {
        std::shared_ptr<Device::BlockDevice> device =
            Device::BlockDevice::Open(path, File::ReadOnly, type);
        if (device)
            fuzz::probeDevice(*device, maxBytes);
    } catch (const Pellix::Exception&) {
    }
}

// Writes every block back unchanged and flushes: the containers that keep checksums or
// headers recompute them over what the header says.
void openAndRewrite(const char* path, unsigned type) {
    try {
        std::shared_ptr<Device::BlockDevice> device =
            Device::BlockDevice::Open(path, File::ReadWrite, type);
        if (!device)
            return;
        unsigned char buffer[Device::kBlockSize];
        for (unsigned b = 0; b < device->blocks(); ++b) {
            device->read(b, buffer);
            device->write(b, buffer);
        }
        device->sync();
    } catch (const Pellix::Exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::ScratchImage scratch("img");
    scratch.write(data, size);

    unsigned probed = 0;
    try {
        // Even the non-throwing open throws when the mapping itself fails (an empty file).
        MappedFile file(scratch.path(), File::ReadOnly, std::nothrow);
        if (file.isValid())
            probed = Device::BlockDevice::ImageType(&file, 0);
    } catch (const Pellix::Exception&) {
    }
    const bool gzip = size >= 3 && data[0] == 0x1F && data[1] == 0x8B && data[2] == 0x08;
    for (unsigned type : kTypes) {
        // A gzip file opens as one whatever container is named, so the other names would only
        // expand it again.
        if (gzip && type != 0 && type != Device::kImageTypeGzip)
            continue;
        // Every other container holds its blocks in the file itself. A header no other file
        // carries decides over the name, so an archive named as another container still expands.
        const unsigned chosen = type ? type : probed;
        openAndRead(scratch.path(), type,
                    expands(gzip, chosen) || expands(gzip, probed) ? 0 : size);
    }
    // Last, because it may change the file.
    openAndRewrite(scratch.path(), probed ? probed : Device::kImageTypeProDOSOrder);
    return 0;
}
