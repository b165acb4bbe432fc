#ifndef PELLIX_DEVICE_HALFBLOCKDEVICE_H
#define PELLIX_DEVICE_HALFBLOCKDEVICE_H

#include "Device/BlockDevice.h"

#include <memory>

namespace Device {

// The volume that one half of every block of another device holds: its block b is half `half`
// (0 = bytes 0-255, 1 = bytes 256-511) of the parent's blocks 2b and 2b + 1, as an 800K disk
// holds two 400K DOS volumes side by side in every block. When `swapped`, the parent's blocks
// are first seen in the other 5.25-inch sector order within each run of 8 (see
// SectorSwapDevice::Locate): a file of such a disk named as DOS order.
class HalfBlockDevice : public BlockDevice {
public:
    HalfBlockDevice(std::shared_ptr<BlockDevice> parent, unsigned half, bool swapped = false);

    // Where half `half` of block `block` of the parent's view (swapped or not) lies in the
    // parent.
    static void Locate(unsigned block, unsigned half, bool swapped, unsigned* parentBlock,
                       unsigned* parentHalf);

    void read(unsigned block, void* buffer) override;
    // Reads both parent blocks whole before writing either, so a failed read changes nothing.
    void write(unsigned block, const void* buffer) override;
    unsigned blocks() override { return _blocks; }
    bool readOnly() override { return _parent->readOnly(); }
    void sync() override;
    // Its halves lie all over the parent.
    void reserve(unsigned) override { _parent->reserveAll(); }
    void reserveAll() override { _parent->reserveAll(); }

    unsigned half() const { return _half; }
    bool swapped() const { return _swapped; }

private:
    std::shared_ptr<BlockDevice> _parent;
    unsigned _half;
    bool _swapped;
    unsigned _blocks;
};

} // namespace Device

#endif
