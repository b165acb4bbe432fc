/*
 * Shows a 16-sector disk with the sectors of each track renumbered, moving half blocks between the
 * caller's buffer and the parent. Locate does the mapping for both read and write, so the two
 * agree on where a half lies. The constructor accepts only sizes that divide into whole tracks of
 * eight blocks, which keeps a mapped block inside the parent.
 */
#include "Device/SectorSwapDevice.h"

#include "Pellix/Exception.h"

#include <cerrno>
#include <cstring>

namespace Device {

namespace {

// Within a track, sector i of one order is sector kSwap[i] of the other.
constexpr unsigned kSwap[16] = {0, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 15};
constexpr unsigned kHalf = kBlockSize / 2;

} // namespace

SectorSwapDevice::SectorSwapDevice(std::shared_ptr<BlockDevice> parent)
    : _parent(std::move(parent)), _blocks(0) {
    if (!_parent)
        throw Pellix::Exception("SectorSwapDevice::SectorSwapDevice: No device.");
    if (!Applies(_parent->blocks()))
        throw Pellix::POSIXException("SectorSwapDevice::SectorSwapDevice: Not a 16-sector disk.",
                                     EINVAL);
    _blocks = _parent->blocks();
}

unsigned SectorSwapDevice::Other(unsigned sector) {
    // The mask keeps the index inside the table; a sector of 16 or more wraps round, 17 giving the
    // same as 1.
    return kSwap[sector & 15];
}

bool SectorSwapDevice::Applies(unsigned blocks) {
    return blocks == 35 * 8 || blocks == 40 * 8 || blocks == 50 * 8;
}

void SectorSwapDevice::Locate(unsigned block, unsigned half, unsigned* parentBlock,
                              unsigned* parentHalf) {
    // Block 9, half 1 is sector 3 of track 1; kSwap[3] is 12, so it lies in parent block 8 + 6 =
    // 14, half 0.
    unsigned sector = kSwap[(block % 8) * 2 + (half & 1)];
    *parentBlock = block / 8 * 8 + sector / 2;
    *parentHalf = sector & 1;
}

void SectorSwapDevice::read(unsigned block, void* buffer) {
    if (block >= _blocks)
        throw Pellix::POSIXException("SectorSwapDevice::read: Invalid block.", EIO);
    unsigned char* out = static_cast<unsigned char*>(buffer);
    // The parent hands over whole blocks, so each half goes through this buffer and only the
    // wanted 256 bytes are copied out.
    unsigned char parent[kBlockSize];
    for (unsigned half = 0; half < 2; ++half) {
        unsigned b, h;
        Locate(block, half, &b, &h);
        _parent->read(b, parent);
        std::memcpy(out + half * kHalf, parent + h * kHalf, kHalf);
    }
}

void SectorSwapDevice::write(unsigned block, const void* buffer) {
    if (block >= _blocks)
        throw Pellix::POSIXException("SectorSwapDevice::write: Invalid block.", EIO);
    const unsigned char* in = static_cast<const unsigned char*>(buffer);
    // Both parent blocks are read whole before either is written, so a failed read changes
    // nothing.
    unsigned b[2], h[2];
    unsigned char parent[2][kBlockSize];
    for (unsigned half = 0; half < 2; ++half) {
        Locate(block, half, &b[half], &h[half]);
        _parent->read(b[half], parent[half]);
    }
    // Blocks 1 to 6 of a track have both halves in one parent block, in reverse order: block 1
    // maps to halves 1 and 0 of block 6. They must go out in a single write, since a second one
    // from the other copy would put back the old first half.
    if (b[0] == b[1]) {
        std::memcpy(parent[0] + h[0] * kHalf, in, kHalf);
        std::memcpy(parent[0] + h[1] * kHalf, in + kHalf, kHalf);
        _parent->write(b[0], parent[0]);
        return;
    }
    // Blocks 0 and 7 of a track each take one half from parent blocks 0 and 7. The half that is
    // not replaced is written back as it was read.
    for (unsigned half = 0; half < 2; ++half) {
        std::memcpy(parent[half] + h[half] * kHalf, in + half * kHalf, kHalf);
        _parent->write(b[half], parent[half]);
    }
}

void SectorSwapDevice::sync() {
    _parent->sync();
}

} // namespace Device
