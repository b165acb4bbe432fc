#ifndef PELLIX_DEVICE_PARTITIONDEVICE_H
#define PELLIX_DEVICE_PARTITIONDEVICE_H

#include "Device/BlockDevice.h"

#include <memory>

namespace Device {

// A run of blocks of another device, numbered from 0: one partition of a hard-disk or card
// image. A block outside the run is refused here and never reaches the parent, so a volume
// served from one partition cannot touch its neighbours.
class PartitionDevice : public BlockDevice {
public:
    // The run is cut to the parent's end (a partition map may claim more than the image holds);
    // a start past the end is refused.
    PartitionDevice(std::shared_ptr<BlockDevice> parent, unsigned start, unsigned count);

    void read(unsigned block, void* buffer) override;
    void write(unsigned block, const void* buffer) override;
    unsigned blocks() override { return _count; }
    bool mapped() override { return _parent->mapped(); }
    const unsigned char* blockData(unsigned block) override;
    bool readOnly() override { return _parent->readOnly(); }
    void sync() override;
    void sync(unsigned block) override;
    void reserve(unsigned blocks) override;
    void reserveAll() override;

    unsigned start() const { return _start; }
    const std::shared_ptr<BlockDevice>& parent() const { return _parent; }

private:
    std::shared_ptr<BlockDevice> _parent;
    unsigned _start;
    unsigned _count;
    bool _reserved = false;
};

} // namespace Device

#endif
