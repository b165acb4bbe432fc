#ifndef PELLIX_NUFX_CRC16_H
#define PELLIX_NUFX_CRC16_H

#include <cstddef>
#include <cstdint>

namespace NuFX {

// CRC-16 with polynomial 0x1021, most significant bit first (the XMODEM variant). Headers
// start from 0, version 3 thread CRCs from 0xFFFF.
class Crc16 {
public:
    static uint16_t Update(uint16_t crc, const void* data, size_t length);
};

} // namespace NuFX

#endif
