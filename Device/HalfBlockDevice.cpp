#include "Device/HalfBlockDevice.h"

#include "Device/SectorSwapDevice.h"
#include "Pellix/Exception.h"

#include <cerrno>
#include <cstring>

namespace Device {

namespace {

constexpr unsigned kHalf = kBlockSize / 2;

} // namespace

HalfBlockDevice::HalfBlockDevice(std::shared_ptr<BlockDevice> parent, unsigned half, bool swapped)
    : _parent(std::move(parent)), _half(half & 1), _swapped(swapped), _blocks(0) {
    if (!_parent)
        throw Pellix::Exception("HalfBlockDevice::HalfBlockDevice: No device.");
    // The skew works on whole runs of 8 blocks; a partial last run is not part of the view.
    const unsigned total = _parent->blocks();
    _blocks = (_swapped ? total / 8 * 8 : total) / 2;
}

void HalfBlockDevice::Locate(unsigned block, unsigned half, bool swapped, unsigned* parentBlock,
                             unsigned* parentHalf) {
    if (swapped) {
        SectorSwapDevice::Locate(block, half, parentBlock, parentHalf);
        return;
    }
    *parentBlock = block;
    *parentHalf = half;
}

void HalfBlockDevice::read(unsigned block, void* buffer) {
    if (block >= _blocks)
        throw Pellix::POSIXException("HalfBlockDevice::read: Invalid block.", EIO);
    unsigned char* out = static_cast<unsigned char*>(buffer);
    unsigned char parent[kBlockSize];
    for (unsigned i = 0; i < 2; ++i) {
        unsigned b, h;
        Locate(2 * block + i, _half, _swapped, &b, &h);
        _parent->read(b, parent);
        std::memcpy(out + i * kHalf, parent + h * kHalf, kHalf);
    }
}

void HalfBlockDevice::write(unsigned block, const void* buffer) {
    if (block >= _blocks)
        throw Pellix::POSIXException("HalfBlockDevice::write: Invalid block.", EIO);
    const unsigned char* in = static_cast<const unsigned char*>(buffer);
    unsigned b[2], h[2];
    unsigned char parent[2][kBlockSize];
    for (unsigned i = 0; i < 2; ++i) {
        Locate(2 * block + i, _half, _swapped, &b[i], &h[i]);
        _parent->read(b[i], parent[i]);
    }
    // The skew may put both halves in one parent block: then it is written once, with both.
    if (b[0] == b[1]) {
        std::memcpy(parent[0] + h[0] * kHalf, in, kHalf);
        std::memcpy(parent[0] + h[1] * kHalf, in + kHalf, kHalf);
        _parent->write(b[0], parent[0]);
        return;
    }
    for (unsigned i = 0; i < 2; ++i) {
        std::memcpy(parent[i] + h[i] * kHalf, in + i * kHalf, kHalf);
        _parent->write(b[i], parent[i]);
    }
}

void HalfBlockDevice::sync() {
    _parent->sync();
}

} // namespace Device
