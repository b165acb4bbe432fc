#ifndef PELLIX_FUZZ_DEVICEPROBE_H
#define PELLIX_FUZZ_DEVICEPROBE_H

#include <cstdint>

namespace Device {
class BlockDevice;
}

namespace fuzz {

// Reads every block of an opened device and a few through its block cache, checks that the
// block just past the end is refused by both and that the device claims no more blocks than
// maxBytes can hold (0: no limit).
void probeDevice(Device::BlockDevice& device, uint64_t maxBytes);

} // namespace fuzz

#endif
