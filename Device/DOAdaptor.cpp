#include "Device/DOAdaptor.h"

#include "File/MappedMemory.h"

namespace Device {

const unsigned DOAdaptor::Map[16] = {0, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 15};

size_t DOAdaptor::SectorOffset(unsigned block, unsigned half) {
    unsigned sector = Map[(block % 8) * 2 + half];
    return static_cast<size_t>(block / 8) * 4096 + sector * 256;
}

// Both sectors under one guard: a block read is two copies, and the guard costs as much as one.
void DOAdaptor::readBlock(unsigned block, void* buffer) {
    unsigned char* out = static_cast<unsigned char*>(buffer);
    void* const to[2] = {out, out + 256};
    const void* const from[2] = {_base + SectorOffset(block, 0), _base + SectorOffset(block, 1)};
    MappedMemory::CopyPieces(to, from, 2, 256, "DOAdaptor::readBlock");
}

void DOAdaptor::writeBlock(unsigned block, const void* buffer) {
    const unsigned char* in = static_cast<const unsigned char*>(buffer);
    void* const to[2] = {_base + SectorOffset(block, 0), _base + SectorOffset(block, 1)};
    const void* const from[2] = {in, in + 256};
    MappedMemory::CopyPieces(to, from, 2, 256, "DOAdaptor::writeBlock");
}

} // namespace Device
