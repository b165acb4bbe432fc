/*
 * Moves whole volumes in and out of disk image containers, one 512-byte block at a time, through
 * the library's block devices.
 */
#include "support/Containers.h"

#include "Device/BlockDevice.h"

#include <gtest/gtest.h>

#include <memory>

namespace testsupport {

void writeContainer(const std::string& path, unsigned type, const std::vector<uint8_t>& volume,
                    const char* name) {
    ASSERT_EQ(volume.size() % 512, 0u) << "a volume is whole blocks";
    const unsigned blocks = static_cast<unsigned>(volume.size() / 512);
    std::shared_ptr<Device::BlockDevice> device =
        Device::BlockDevice::Create(path.c_str(), name, blocks, type);
    // A failed ASSERT returns from this function only; the calling test runs on, marked as failed.
    ASSERT_NE(device, nullptr) << path;
    ASSERT_EQ(device->blocks(), blocks) << path;
    for (unsigned b = 0; b < blocks; ++b)
        device->write(b, &volume[size_t{b} * 512]);
    device->sync();
}

std::shared_ptr<Device::BlockDevice> openQuietly(const std::string& path, unsigned type) {
    testing::internal::CaptureStderr();
    std::shared_ptr<Device::BlockDevice> device;
    // The capture has to end on both paths, because gtest allows one capture of standard error at
    // a time.
    try {
        device = Device::BlockDevice::Open(path.c_str(), File::ReadOnly, type);
    } catch (...) {
        testing::internal::GetCapturedStderr();
        throw;
    }
    testing::internal::GetCapturedStderr();
    return device;
}

std::string deviceBytes(Device::BlockDevice& device) {
    // Widened to size_t before multiplying, so a large block count cannot overflow.
    std::string data(size_t{device.blocks()} * 512, '\0');
    for (unsigned b = 0; b < device.blocks(); ++b)
        device.read(b, &data[size_t{b} * 512]);
    return data;
}

} // namespace testsupport
