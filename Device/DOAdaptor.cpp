#include "Device/DOAdaptor.h"

#include "File/MappedMemory.h"

namespace Device {

const unsigned DOAdaptor::Map[16] = {0, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 15};

size_t DOAdaptor::SectorOffset(unsigned block, unsigned half) {
    unsigned sector = Map[(block % 8) * 2 + half];
    return static_cast<size_t>(block / 8) * 4096 + sector * 256;
}

void DOAdaptor::readBlock(unsigned block, void* buffer) {
    unsigned char* out = static_cast<unsigned char*>(buffer);
    for (unsigned half = 0; half < 2; ++half)
        MappedMemory::Copy(out + half * 256, _base + SectorOffset(block, half), 256,
                           "DOAdaptor::readBlock");
}

void DOAdaptor::writeBlock(unsigned block, const void* buffer) {
    const unsigned char* in = static_cast<const unsigned char*>(buffer);
    for (unsigned half = 0; half < 2; ++half)
        MappedMemory::Copy(_base + SectorOffset(block, half), in + half * 256, 256,
                           "DOAdaptor::writeBlock");
}

} // namespace Device
