// Arbitrary bytes as an image file: named from its first bytes, then opened as probing finds it
// and in both block orders, probed, listed and chosen from as each daemon would, with every
// partition number. Whatever the bytes, the probe answers without throwing, every line is one line
// of printable text, a chosen device never reaches past the image, and a volume the probe names
// as Apple Pascal is one the Pascal reader opens.

#include "Device/BlockDevice.h"
#include "Device/FileSignature.h"
#include "Device/FileSystemProbe.h"
#include "Device/PartitionTable.h"
#include "Device/VolumeChooser.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Exception.h"
#include "support/Check.h"
#include "support/ScratchImage.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

bool printable(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c >= 0x7F)
            return false;
    return true;
}

void choose(const std::shared_ptr<Device::BlockDevice>& image, Device::FileSystem served,
            unsigned partition, const char* path) {
    const char* program = Device::FileSystemProbe::Program(served);
    Device::VolumeChoice choice =
        Device::VolumeChooser::Choose(image, program, "image", served, partition, path);
    FUZZ_CHECK((choice.device == nullptr) != choice.refusal.empty());
    FUZZ_CHECK(printable(choice.refusal) && printable(choice.notice));
    if (!choice.device)
        return;
    const unsigned blocks = choice.device->blocks();
    FUZZ_CHECK(blocks > 0 && blocks <= image->blocks());
    unsigned char buffer[Device::kBlockSize];
    // A damaged block of a decoded capture may fail to read; the probe only skips it.
    for (unsigned block : {0u, blocks - 1}) {
        try {
            choice.device->read(block, buffer);
        } catch (const Pellix::Exception&) {
        }
    }
    bool refused = false;
    try {
        choice.device->read(blocks, buffer);
    } catch (const Pellix::Exception&) {
        refused = true;
    }
    FUZZ_CHECK(refused);
    if (served == Device::FileSystem::Pascal) {
        // A block that cannot be read may still fail the reader; its directory test never does.
        constexpr int kDirectoryError = 81;
        try {
            Pascal::VolumeEntry::Open(choice.device);
        } catch (const Pellix::ProDOSException& e) {
            FUZZ_CHECK(e.error() != kDirectoryError);
        } catch (const Pellix::Exception&) {
        }
    }
}

void probe(const char* path, unsigned type) {
    std::shared_ptr<Device::BlockDevice> image;
    try {
        image = Device::BlockDevice::Open(path, File::ReadOnly, type);
    } catch (const Pellix::Exception&) {
        return;
    }
    if (!image || image->blocks() == 0)
        return;
    for (const Device::FileSystemFinding& f : Device::FileSystemProbe::Probe(*image)) {
        FUZZ_CHECK(printable(f.volumeName) && printable(f.damage));
        FUZZ_CHECK(f.fs != Device::FileSystem::None);
    }
    for (const std::string& line : Device::PartitionTable::Listing(*image))
        FUZZ_CHECK(printable(line));
    for (Device::FileSystem served :
         {Device::FileSystem::ProDOS, Device::FileSystem::Pascal, Device::FileSystem::DOS33})
        for (unsigned partition = 0; partition < 4; ++partition)
            choose(image, served, partition, path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::ScratchImage scratch("img");
    scratch.write(data, size);
    Device::FileIdentity id = Device::FileSignature::Identify(scratch.path());
    FUZZ_CHECK(id.size == size);
    FUZZ_CHECK(printable(Device::FileSignature::Describe(id)));
    FUZZ_CHECK(printable(Device::VolumeChooser::RefuseFile("pellix", "image", id)));

    scratch.write(data, size, Device::kBlockSize);
    probe(scratch.path(), 0);
    probe(scratch.path(), Device::kImageTypeProDOSOrder);
    probe(scratch.path(), Device::kImageTypeDOSOrder);
    return 0;
}
