#ifndef PELLIX_TESTS_PRODOSSNAPSHOT_H
#define PELLIX_TESTS_PRODOSSNAPSHOT_H

#include "Device/BlockDevice.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// What one file of a ProDOS volume holds, as the read-only reader sees it.
struct ProDOSFileImage {
    bool directory = false;
    unsigned fileType = 0, auxType = 0, storageType = 0;
    std::vector<uint8_t> data, resource;
    bool operator==(const ProDOSFileImage&) const = default;
};

// Every file and directory of the volume on `device`, by upper-case path ("DIR/FILE"), read
// through a fresh Disk, so that it shows what reached the device. Throws std::runtime_error
// when the reader fails.
std::map<std::string, ProDOSFileImage> prodosSnapshot(std::shared_ptr<Device::BlockDevice> device);

// The findings of the volume check as one line each; empty for a clean volume.
std::string prodosFindings(Device::BlockDevice& device, bool problemsOnly = false);

} // namespace testsupport

#endif
