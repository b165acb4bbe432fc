#ifndef PELLIX_TESTS_CONTAINERS_H
#define PELLIX_TESTS_CONTAINERS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Device {
class BlockDevice;
}

namespace testsupport {

// A new image file at `path` of the container `type` (a Device::kImageType value), made and
// filled through the library as the daemons' own writes would: it holds the blocks of `volume`
// (whole 512-byte blocks), and `name` where the container keeps a volume name. A failure fails
// the test.
void writeContainer(const std::string& path, unsigned type, const std::vector<uint8_t>& volume,
                    const char* name = "Boxed");

// Opens an image read-only as the daemons do (`type` a Device::kImageType value, 0 to probe),
// keeping what the opening prints to standard error (an expansion line) out of the test's
// output; what it throws is thrown on.
std::shared_ptr<Device::BlockDevice> openQuietly(const std::string& path, unsigned type);

// Every block of `device`, in order.
std::string deviceBytes(Device::BlockDevice& device);

} // namespace testsupport

#endif
