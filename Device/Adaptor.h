#ifndef PELLIX_DEVICE_ADAPTOR_H
#define PELLIX_DEVICE_ADAPTOR_H

namespace Device {

// Translates block numbers to places inside an image's bytes; its owner checks the bounds.
class Adaptor {
public:
    virtual ~Adaptor() = default;
    virtual void readBlock(unsigned block, void* buffer) = 0;
    virtual void writeBlock(unsigned block, const void* buffer) = 0;
    // Where the block's 512 bytes lie in the image, when they lie there whole and as they are;
    // null otherwise. Only for the kernel to copy from (see BlockDevice::blockData).
    virtual const unsigned char* blockData(unsigned) const { return nullptr; }
    // Where the bytes of blocks [0, blocks) end in the image; null when not known (the whole
    // image, then).
    virtual const unsigned char* end(unsigned) const { return nullptr; }
};

} // namespace Device

#endif
