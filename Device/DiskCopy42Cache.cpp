#include "Device/DiskCopy42Cache.h"

#include "Device/DiskCopy42Image.h"

namespace Device {

DiskCopy42Cache::DiskCopy42Cache(std::shared_ptr<DiskCopy42Image> image, void* data)
    : MappedBlockCache(image, data), _image(image.get()) {}

DiskCopy42Cache::~DiskCopy42Cache() = default;

// Each change is noted once it is in the mapping, never before: a sync that ran meanwhile may
// have summed the block as it was, and the note makes the next one sum it again. A store that
// failed part way may have changed some of the block, and is noted too; a read-only cache
// refuses before it stores anything.
void DiskCopy42Cache::write(unsigned block, const void* buffer) {
    try {
        MappedBlockCache::write(block, buffer);
    } catch (...) {
        if (!_readOnly)
            _image->noteChange();
        throw;
    }
    _image->noteChange();
}

void DiskCopy42Cache::zeroBlock(unsigned block) {
    try {
        MappedBlockCache::zeroBlock(block);
    } catch (...) {
        if (!_readOnly)
            _image->noteChange();
        throw;
    }
    _image->noteChange();
}

// A store through the pointer acquire gave is in the mapping by the time it is released or
// marked dirty, so it is noted first: the block's own msync may still fail.
void DiskCopy42Cache::release(unsigned block, int flags) {
    if (!_readOnly && (flags & (kBlockDirty | kBlockCommitNow)))
        _image->noteChange();
    MappedBlockCache::release(block, flags);
}

void DiskCopy42Cache::markDirty(unsigned block) {
    if (!_readOnly)
        _image->noteChange();
    MappedBlockCache::markDirty(block);
}

} // namespace Device
