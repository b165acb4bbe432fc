#include "Device/PartitionDevice.h"

#include "Pellix/Exception.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace Device {

PartitionDevice::PartitionDevice(std::shared_ptr<BlockDevice> parent, unsigned start,
                                 unsigned count)
    : _parent(std::move(parent)), _start(start), _count(0) {
    if (!_parent)
        throw Pellix::Exception("PartitionDevice::PartitionDevice: No device.");
    unsigned total = _parent->blocks();
    if (start >= total)
        throw Pellix::POSIXException("PartitionDevice::PartitionDevice: Partition past the end.",
                                     EINVAL);
    // Summed in 64 bits: in 32 bits, start 8 plus count 0xFFFFFFFF would wrap to 7 and pass as
    // lying inside the parent.
    uint64_t end = uint64_t(start) + count;
    _count = static_cast<unsigned>(end > total ? total - start : count);
}

void PartitionDevice::read(unsigned block, void* buffer) {
    if (block >= _count)
        throw Pellix::POSIXException("PartitionDevice::read: Block outside the partition.", EIO);
    _parent->read(_start + block, buffer);
}

void PartitionDevice::write(unsigned block, const void* buffer) {
    if (block >= _count)
        throw Pellix::POSIXException("PartitionDevice::write: Block outside the partition.", EIO);
    _parent->write(_start + block, buffer);
}

void PartitionDevice::reserve(unsigned blocks) {
    _parent->reserve(_start + std::min(blocks, _count));
    _reserved = true;
}

void PartitionDevice::reserveAll() {
    if (!_reserved)
        reserve(_count);
}

const unsigned char* PartitionDevice::blockData(unsigned block) {
    return block < _count ? _parent->blockData(_start + block) : nullptr;
}

void PartitionDevice::sync() {
    _parent->sync();
}

void PartitionDevice::sync(unsigned block) {
    if (block < _count)
        _parent->sync(_start + block);
}

} // namespace Device
