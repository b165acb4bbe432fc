/*
 * Copies 512-byte blocks to and from linear storage; block 3 is bytes 1536 to 2047.
 */
#include "Device/POAdaptor.h"

#include "File/MappedMemory.h"

#include <cstddef>

namespace Device {

void POAdaptor::readBlock(unsigned block, void* buffer) {
    // Widening before the multiplication keeps a 32-bit product from wrapping.
    MappedMemory::Copy(buffer, _base + static_cast<size_t>(block) * 512, 512,
                       "POAdaptor::readBlock");
}

void POAdaptor::writeBlock(unsigned block, const void* buffer) {
    MappedMemory::Copy(_base + static_cast<size_t>(block) * 512, buffer, 512,
                       "POAdaptor::writeBlock");
}

} // namespace Device
