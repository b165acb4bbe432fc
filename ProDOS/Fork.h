#ifndef PELLIX_PRODOS_FORK_H
#define PELLIX_PRODOS_FORK_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace ProDOS {

class BlockStore;
class VolumeBitmap;

// Where a fork's storage starts, as a directory entry or an extended key block holds it.
struct ForkState {
    unsigned storageType = 1; // 1 seedling, 2 sapling, 3 tree
    unsigned keyPointer = 0;
    unsigned blocksUsed = 0;
    unsigned eof = 0;

    bool operator==(const ForkState&) const = default;
};

// The data of one fork: reads, writes at any offset, and changes of its end.
//
// A change that moves blocks in or out of the fork builds the new index blocks beside the old
// ones (an index block whose pointers stay as they were is kept), writes data and index
// blocks, then hands the new ForkState to its owner, whose one write (the directory entry, or
// the entry and a new extended key block) is the moment the change takes effect; the blocks
// that fell out are freed after it. Overwriting bytes the fork already has is done in place,
// in ascending order. Bytes past the end of file are zeroed before the end moves over them.
class Fork {
public:
    static constexpr unsigned kMaxEof = 0xFFFFFF;

    // Writes the owner's record of the new state and returns blocks the owner no longer
    // needs (freed with the fork's). `reserved` holds the blocks asked for at construction,
    // allocated only when the fork's blocks_used changes; empty otherwise.
    using Commit =
        std::function<std::vector<unsigned>(const ForkState&, const std::vector<unsigned>&)>;

    // `bitmap` may be null for a fork that is only read.
    Fork(BlockStore& store, VolumeBitmap* bitmap, unsigned totalBlocks, const ForkState& state,
         unsigned reserve = 0);

    const ForkState& state() const { return _state; }
    // Up to `size` bytes from `offset` (none past the end of file).
    size_t read(uint64_t offset, void* buffer, size_t size);
    // All of it (and returns `size`), or an error: ENOSPC when the blocks it needs are not free,
    // EFBIG for an end past 16 MiB - 1, each with no change a reader could see (holes it would fill
    // may be left holding zeroed blocks); EIO from the device, after which the store takes no more
    // writes.
    size_t write(uint64_t offset, const void* data, size_t size, const Commit& commit);
    // EFBIG past 16 MiB - 1; ENOSPC when a longer fork's blocks do not fit. A shorter one needs
    // no free block: its new index blocks are blocks it drops, or when it drops too few for
    // them (a block or so) and none are free, the blocks past the new end stay its own.
    void truncate(uint64_t size, const Commit& commit);
    // Every block of the fork: data, index and key blocks.
    std::vector<unsigned> blocks() const;

    // The storage type that a fork of `eof` bytes written from empty has.
    static unsigned StorageTypeFor(uint64_t eof);

private:
    static constexpr unsigned kNew = 0x10000; // a data block to be allocated

    struct Plan {
        unsigned type = 1;
        unsigned eof = 0;
        std::vector<unsigned> data;  // logical block -> block, 0 sparse, kNew
        std::vector<unsigned> index; // a tree's index blocks per 256 data blocks, kNew
        unsigned key = 0;            // kNew for a new sapling index or master index
        unsigned needed = 0;         // blocks to allocate, the owner's reserve included
        unsigned blocksUsed = 0;
        bool reserve = false;
    };

    // A write into blocks [from, to) the fork has not got, when its storage type stays: only
    // the index blocks over those blocks, and the key, are made anew.
    struct Growth {
        size_t from = 0, to = 0;
        unsigned groups = 0; // a tree's index blocks that change
        unsigned needed = 0; // the owner's reserve included
        unsigned blocksUsed = 0;
        unsigned eof = 0;
        bool reserve = false;
    };

    void load();
    static size_t mapSize(unsigned type);
    Plan plan(unsigned type, std::vector<unsigned> data, unsigned eof) const;
    // The blocks the plan needs come from `reuse` when it holds them (blocks of the fork past
    // its end, which the new storage no longer names), else from the bit map.
    void apply(Plan plan, const std::function<void(unsigned, uint8_t*)>& fill, const Commit& owner,
               std::vector<unsigned> reuse = {});
    // Only the end of file changes: one write of the owner's record.
    void setEof(unsigned eof, const Commit& owner);
    // The data map of the current storage widened to `type`.
    std::vector<unsigned> widened(unsigned type) const;
    // Zeroes the bytes from the end of file on in allocated blocks that [eof, end) will cover,
    // except those in [skipFirst, skipLast].
    void scrub(uint64_t end, unsigned skipFirst, unsigned skipLast);
    // Whether a write up to `end` keeps the storage type (and so can take the growth path).
    bool keepsType(uint64_t end) const;
    Growth grow(size_t firstBlock, size_t blocks, uint64_t end) const;
    void applyGrowth(const Growth& growth, const std::function<void(unsigned, uint8_t*)>& fill,
                     const Commit& owner);
    // A write over a run of blocks the fork has, then a run it has not: ENOSPC, and no change,
    // when the blocks it needs are not free.
    void writeRun(uint64_t offset, const uint8_t* data, size_t size, const Commit& commit);

    BlockStore& _store;
    VolumeBitmap* _bitmapPointer;
    unsigned _total;
    VolumeBitmap& bitmap() const;
    ForkState _state;
    unsigned _reserve;
    std::vector<unsigned> _data;
    std::vector<unsigned> _index;
};

} // namespace ProDOS

#endif
