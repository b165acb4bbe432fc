#ifndef PELLIX_DEVICE_DISKCOPY42CACHE_H
#define PELLIX_DEVICE_DISKCOPY42CACHE_H

#include "Cache/MappedBlockCache.h"

#include <memory>

namespace Device {

class DiskCopy42Image;

// The mapped cache of a DiskCopy 4.2 image. Its stores go straight into the mapping, past the
// image's own write(), so it tells the image of every block it changes, once the change is in
// the mapping: the image recomputes its checksum only after such a change.
class DiskCopy42Cache : public MappedBlockCache {
public:
    DiskCopy42Cache(std::shared_ptr<DiskCopy42Image> image, void* data);
    ~DiskCopy42Cache() override;

    void write(unsigned block, const void* buffer) override;
    void release(unsigned block, int flags) override;
    using MappedBlockCache::release;
    void markDirty(unsigned block) override;
    void zeroBlock(unsigned block) override;

private:
    DiskCopy42Image* _image;
};

} // namespace Device

#endif
