#ifndef PELLIX_TESTS_MEMORYDEVICE_H
#define PELLIX_TESTS_MEMORYDEVICE_H

#include "Device/BlockDevice.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace testsupport {

// A block device over bytes in memory, with the default (hashed) cache: quick volumes for
// tests, built by the image builders, whose bytes can be inspected after a change. Reads may
// come from several threads at once.
class MemoryDevice : public Device::BlockDevice {
public:
    MemoryDevice(std::vector<uint8_t> bytes, bool readOnly);

    static std::shared_ptr<MemoryDevice> Make(std::vector<uint8_t> bytes, bool readOnly = true) {
        return std::make_shared<MemoryDevice>(std::move(bytes), readOnly);
    }

    void read(unsigned block, void* buffer) override;
    void write(unsigned block, const void* buffer) override;
    unsigned blocks() override { return static_cast<unsigned>(_bytes.size() / 512); }
    bool readOnly() override { return _readOnly; }
    void sync() override {}

    const std::vector<uint8_t>& bytes() const { return _bytes; }
    unsigned reads() const { return _reads.load(); }

private:
    std::vector<uint8_t> _bytes;
    bool _readOnly;
    // Counted atomically: several threads may read one device.
    std::atomic<unsigned> _reads{0};
};

} // namespace testsupport

#endif
