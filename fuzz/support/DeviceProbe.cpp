#include "support/DeviceProbe.h"

#include "Cache/BlockCache.h"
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

    // The cache the volume readers go through: the first, a middle and the last block.
    std::shared_ptr<Device::BlockCache> cache = device.createBlockCache();
    FUZZ_CHECK(cache != nullptr);
    if (blocks > 0) {
        for (unsigned b : {0u, blocks / 2, blocks - 1}) {
            const unsigned char* p = static_cast<const unsigned char*>(cache->acquire(b));
            FUZZ_CHECK(p != nullptr);
            sum += p[0] + p[Device::kBlockSize - 1];
            cache->release(b, false);
        }
    }
    bool cacheRefused = false;
    try {
        cache->acquire(blocks);
    } catch (const Pellix::Exception&) {
        cacheRefused = true;
    }
    FUZZ_CHECK(cacheRefused);

    volatile unsigned sink = sum;
    (void)sink;
}

} // namespace fuzz
