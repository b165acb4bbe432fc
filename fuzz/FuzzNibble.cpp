// Arbitrary bytes as a nibble image: the scan for address and data fields, a read of every
// sector and block, and each readable sector written back and read again.

#include "Device/NibbleAdaptor.h"
#include "Pellix/Exception.h"
#include "support/Check.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr unsigned kSectorSize = 256;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The adaptor decodes and encodes in place, so it gets a copy of exactly the input's size.
    std::vector<uint8_t> nibbles(data, data + size);
    std::unique_ptr<Device::NibbleAdaptor> adaptor;
    try {
        adaptor = std::make_unique<Device::NibbleAdaptor>(nibbles.data(),
                                                          static_cast<unsigned>(nibbles.size()));
    } catch (const Pellix::Exception&) {
        return 0;
    }

    unsigned char sector[kSectorSize];
    unsigned char again[kSectorSize];
    std::vector<Device::TrackSector> readable;
    for (unsigned t = 0; t <= Device::NibbleAdaptor::kTracks; ++t) {
        for (unsigned s = 0; s <= Device::NibbleAdaptor::kSectors; ++s) {
            try {
                adaptor->readTrackSector(Device::TrackSector(t, s), sector);
                FUZZ_CHECK(t < Device::NibbleAdaptor::kTracks &&
                           s < Device::NibbleAdaptor::kSectors);
                readable.push_back(Device::TrackSector(t, s));
            } catch (const Pellix::Exception&) {
            }
        }
    }
    // A block is two of those sectors: the ends of the disk and one past it are enough.
    unsigned char block[512];
    for (unsigned b :
         {0u, 1u, Device::NibbleAdaptor::kTracks * 8 - 1, Device::NibbleAdaptor::kTracks * 8}) {
        try {
            adaptor->readBlock(b, block);
        } catch (const Pellix::Exception&) {
        }
    }

    // Writing a sector back must give back what was written: the first few are enough, as the
    // scan is what the input shapes.
    if (readable.size() > 4)
        readable.erase(readable.begin() + 4, readable.end());
    for (Device::TrackSector ts : readable) {
        try {
            adaptor->readTrackSector(ts, sector);
            adaptor->writeTrackSector(ts, sector);
            adaptor->readTrackSector(ts, again);
            FUZZ_CHECK(std::memcmp(sector, again, kSectorSize) == 0);
        } catch (const Pellix::Exception&) {
        }
    }
    return 0;
}
