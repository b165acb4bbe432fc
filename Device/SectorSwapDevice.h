#ifndef PELLIX_DEVICE_SECTORSWAPDEVICE_H
#define PELLIX_DEVICE_SECTORSWAPDEVICE_H

#include "Device/BlockDevice.h"

#include <memory>

namespace Device {

// A 5.25-inch disk image seen in the other sector order: DOS order read as ProDOS order, or the
// reverse. The two skews map a track's sixteen 256-byte sectors onto each other by the same
// permutation both ways, so one class serves an image whose container names the wrong order
// whichever way round it is. Only whole tracks of sixteen sectors are reordered.
class SectorSwapDevice : public BlockDevice {
public:
    explicit SectorSwapDevice(std::shared_ptr<BlockDevice> parent);

    // The number in the other order of sector `sector` (0-15) of a track. The ProDOS block
    // holding DOS sector s is the track's block Other(s) / 2, its half Other(s) % 2.
    static unsigned Other(unsigned sector);
    // Where the half `half` (0 or 1) of block `block` of the swapped view lies in the parent:
    // the parent's block and half.
    static void Locate(unsigned block, unsigned half, unsigned* parentBlock, unsigned* parentHalf);
    // Whether a device of this many blocks is a 16-sector disk of 35, 40 or 50 tracks.
    static bool Applies(unsigned blocks);

    void read(unsigned block, void* buffer) override;
    void write(unsigned block, const void* buffer) override;
    unsigned blocks() override { return _blocks; }
    bool readOnly() override { return _parent->readOnly(); }
    void sync() override;
    // A block's sectors stay in its track of 8 blocks.
    void reserve(unsigned blocks) override { _parent->reserve((blocks + 7) / 8 * 8); }
    void reserveAll() override { _parent->reserveAll(); }

private:
    std::shared_ptr<BlockDevice> _parent;
    unsigned _blocks;
};

} // namespace Device

#endif
