#include "support/DeviceProbe.h"

#include "Device/BlockDevice.h"
#include "Pellix/Exception.h"
#include "support/Check.h"

#include <cstring>
#include <memory>

namespace fuzz {

void probeDevice(Device::BlockDevice& device, uint64_t maxBytes) {
    const unsigned blocks = device.blocks();
    if (maxBytes != 0)
        FUZZ_CHECK(uint64_t{blocks} * Device::kBlockSize <= maxBytes);

    unsigned char buffer[Device::kBlockSize];
    unsigned sum = 0;
    for (unsigned b = 0; b < blocks; ++b) {
        device.read(b, buffer);
        // Touch what was copied so that reads of unmapped memory cannot be optimised away.
        sum += buffer[0] + buffer[Device::kBlockSize - 1];
    }
    bool refused = false;
    try {
        device.read(blocks, buffer);
    } catch (const Pellix::Exception&) {
        refused = true;
    }
    FUZZ_CHECK(refused);

    volatile unsigned sink = sum;
    (void)sink;
}

} // namespace fuzz
