#ifndef PELLIX_DEVICE_POADAPTOR_H
#define PELLIX_DEVICE_POADAPTOR_H

#include "Device/Adaptor.h"

namespace Device {

// Blocks stored one after another from the base.
class POAdaptor : public Adaptor {
public:
    explicit POAdaptor(void* base) : _base(static_cast<unsigned char*>(base)) {}
    void readBlock(unsigned block, void* buffer) override;
    void writeBlock(unsigned block, const void* buffer) override;
    const unsigned char* blockData(unsigned block) const override {
        return _base + static_cast<unsigned long>(block) * 512;
    }
    const unsigned char* end(unsigned blocks) const override { return blockData(blocks); }

private:
    // Not freed here, so the memory must outlive the adaptor.
    unsigned char* _base;
};

} // namespace Device

#endif
