/*
 * Keeps the whole volume bit map in memory and writes changed map blocks through to the
 * BlockStore. allocate() and release() flip bits with set(), keep _free and _searchFrom in step,
 * then hand the block numbers to store().
 */
#include "ProDOS/VolumeBitmap.h"

#include "Pellix/Exception.h"
#include "ProDOS/BlockStore.h"

#include <algorithm>
#include <cerrno>
#include <set>

namespace ProDOS {

namespace {
constexpr unsigned kBitsPerBlock = 4096;
}

VolumeBitmap::VolumeBitmap(BlockStore& store, unsigned first, unsigned totalBlocks)
    : _store(store), _first(first), _total(totalBlocks), _free(0) {
    // Rounds up to whole map blocks: 4096 volume blocks need one, 4097 need two.
    const unsigned count = (totalBlocks + kBitsPerBlock - 1) / kBitsPerBlock;
    if (totalBlocks == 0 || uint64_t{first} + count > store.blocks())
        throw Pellix::POSIXException("ProDOS: the volume bit map lies past the device", EIO);
    _bits.resize(size_t(count) * 512);
    for (unsigned i = 0; i < count; ++i)
        _store.read(first + i, _bits.data() + size_t(i) * 512);
    for (unsigned b = 0; b < _total; ++b)
        if (isFree(b))
            ++_free;
}

bool VolumeBitmap::isFree(unsigned block) const {
    if (block >= _total)
        return false;
    // A set bit means free, highest bit first: block 10 is mask $20 of byte 1.
    return _bits[block >> 3] & (0x80u >> (block & 7));
}

void VolumeBitmap::set(unsigned block, bool free) {
    uint8_t mask = static_cast<uint8_t>(0x80u >> (block & 7));
    if (free)
        _bits[block >> 3] |= mask;
    else
        _bits[block >> 3] &= static_cast<uint8_t>(~mask);
}

void VolumeBitmap::store(const std::vector<unsigned>& blocks) {
    std::set<unsigned> changed;
    // Blocks that share a map block cost one write: 5 and 4000 both fall in map block 0.
    for (unsigned b : blocks)
        changed.insert(b / kBitsPerBlock);
    for (unsigned i : changed)
        _store.write(_first + i, _bits.data() + size_t(i) * 512);
}

std::vector<unsigned> VolumeBitmap::allocate(unsigned count) {
    if (count == 0)
        return {};
    if (count > _free)
        throw Pellix::POSIXException("ProDOS: the volume is full", ENOSPC);
    std::vector<unsigned> out;
    out.reserve(count);
    for (unsigned b = _searchFrom; b < _total && out.size() < count; ++b) {
        if ((b & 7) == 0 && _bits[b >> 3] == 0) {
            // With the loop's own step this lands on the next byte: from 16 to 24.
            b += 7; // eight used blocks
            continue;
        }
        if (isFree(b))
            out.push_back(b);
    }
    if (out.size() < count)
        throw Pellix::POSIXException("ProDOS: the volume is full", ENOSPC);
    for (unsigned b : out)
        set(b, false);
    _free -= count;
    _searchFrom = out.back() + 1;
    store(out);
    return out;
}

void VolumeBitmap::release(const std::vector<unsigned>& blocks) {
    std::vector<unsigned> freed;
    for (unsigned b : blocks) {
        // A block listed twice is already free the second time, so _free counts it once.
        if (b == 0 || b >= _total || isFree(b))
            continue;
        set(b, true);
        ++_free;
        _searchFrom = std::min(_searchFrom, b);
        freed.push_back(b);
    }
    store(freed);
}

} // namespace ProDOS
