#ifndef PELLIX_DEVICE_DOADAPTOR_H
#define PELLIX_DEVICE_DOADAPTOR_H

#include "Device/Adaptor.h"

#include <cstddef>

namespace Device {

// Blocks assembled from two 256-byte DOS 3.3 sectors of the same track.
class DOAdaptor : public Adaptor {
public:
    static const unsigned Map[16];

    explicit DOAdaptor(void* base) : _base(static_cast<unsigned char*>(base)) {}
    void readBlock(unsigned block, void* buffer) override;
    void writeBlock(unsigned block, const void* buffer) override;

    // Byte offset of half 0 or 1 of a block inside the image.
    static size_t SectorOffset(unsigned block, unsigned half);
    // A block's sectors lie in its own track of 8 blocks.
    const unsigned char* end(unsigned blocks) const override {
        return _base + (static_cast<size_t>(blocks) + 7) / 8 * 4096;
    }

private:
    unsigned char* _base;
};

} // namespace Device

#endif
