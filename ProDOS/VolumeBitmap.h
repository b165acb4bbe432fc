#ifndef PELLIX_PRODOS_VOLUMEBITMAP_H
#define PELLIX_PRODOS_VOLUMEBITMAP_H

#include <cstdint>
#include <vector>

namespace ProDOS {

class BlockStore;

// The volume bit map, and the one place that allocates and frees blocks. A change asks for
// all its blocks at once, before anything points at them, and gives blocks back only once
// nothing points at them any more: a process killed in between leaks blocks, never shares one.
class VolumeBitmap {
public:
    // Loads the bit map of `totalBlocks` blocks from `first` on.
    VolumeBitmap(BlockStore& store, unsigned first, unsigned totalBlocks);

    unsigned totalBlocks() const { return _total; }
    unsigned freeBlocks() const { return _free; }
    bool isFree(unsigned block) const;

    // The `count` lowest free blocks, marked used in the image before they are returned;
    // ENOSPC, and no change, when fewer are free.
    std::vector<unsigned> allocate(unsigned count);
    // Marks the blocks free in the image.
    void release(const std::vector<unsigned>& blocks);

private:
    void set(unsigned block, bool free);
    void store(const std::vector<unsigned>& blocks);

    BlockStore& _store;
    unsigned _first;
    unsigned _total;
    unsigned _free;
    // Every block below it is in use: where the search for free blocks starts, so that filling
    // a volume does not cost a walk over all that is already used for each allocation.
    unsigned _searchFrom = 0;
    std::vector<uint8_t> _bits;
};

} // namespace ProDOS

#endif
