#ifndef PELLIX_TESTS_CONTAINERS_H
#define PELLIX_TESTS_CONTAINERS_H

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A new image file at `path` of the container `type` (a Device::kImageType value), made and
// filled through the library as the daemons' own writes would: it holds the blocks of `volume`
// (whole 512-byte blocks), and `name` where the container keeps a volume name. A failure fails
// the test.
void writeContainer(const std::string& path, unsigned type, const std::vector<uint8_t>& volume,
                    const char* name = "Boxed");

} // namespace testsupport

#endif
