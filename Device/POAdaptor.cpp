#include "Device/POAdaptor.h"

#include <cstddef>
#include <cstring>

namespace Device {

void POAdaptor::readBlock(unsigned block, void* buffer) {
    std::memcpy(buffer, _base + static_cast<size_t>(block) * 512, 512);
}

void POAdaptor::writeBlock(unsigned block, const void* buffer) {
    std::memcpy(_base + static_cast<size_t>(block) * 512, buffer, 512);
}

} // namespace Device
