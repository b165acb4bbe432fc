#include "ProDOS/Fork.h"

#include "Pellix/Exception.h"
#include "ProDOS/BlockStore.h"
#include "ProDOS/VolumeBitmap.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>

namespace ProDOS {

namespace {

constexpr unsigned kBlock = 512;
constexpr unsigned kPerIndex = 256;
// 16 MiB - 1 bytes need 32768 data blocks: 128 index blocks under a master index.
constexpr unsigned kTreeIndexBlocks = 128;

// An index block keeps the low bytes of its 256 pointers in the first half and the high bytes in
// the second: block 0x1234 at i = 3 is 0x34 at byte 3 and 0x12 at byte 259.
unsigned pointer(const uint8_t* index, unsigned i) {
    return index[i] | index[i + 256] << 8;
}

void setPointer(uint8_t* index, unsigned i, unsigned block) {
    index[i] = static_cast<uint8_t>(block);
    index[i + 256] = static_cast<uint8_t>(block >> 8);
}

} // namespace

// The smallest type that can hold eof bytes: 512 gives 1, 513 gives 2, 131072 still gives 2 and
// 131073 gives 3. An empty fork is type 1 as well.
unsigned Fork::StorageTypeFor(uint64_t eof) {
    if (eof <= kBlock)
        return 1;
    if (eof <= uint64_t{kBlock} * kPerIndex)
        return 2;
    return 3;
}

size_t Fork::mapSize(unsigned type) {
    return type == 1 ? 1 : type == 2 ? kPerIndex : size_t(kPerIndex) * kTreeIndexBlocks;
}

Fork::Fork(BlockStore& store, VolumeBitmap* bitmap, unsigned totalBlocks, const ForkState& state,
           unsigned reserve)
    : _store(store), _bitmapPointer(bitmap), _total(totalBlocks), _state(state), _reserve(reserve) {
    load();
}

// A fork made with a null bitmap can still be read; the first step that needs the free blocks
// fails here.
VolumeBitmap& Fork::bitmap() const {
    if (!_bitmapPointer)
        throw Pellix::POSIXException("ProDOS: the volume is open for reading only", EROFS);
    return *_bitmapPointer;
}

// Builds the map from the volume. The key block is the data block itself for type 1, the index
// block for type 2 and the master index for type 3; a key of 0 or past the volume is refused
// before anything is read.
void Fork::load() {
    if (_state.storageType < 1 || _state.storageType > 3 || _state.keyPointer == 0 ||
        _state.keyPointer >= _total || _state.eof > kMaxEof)
        throw Pellix::POSIXException("ProDOS: fork of storage type " +
                                         std::to_string(_state.storageType) + " at block " +
                                         std::to_string(_state.keyPointer) + " cannot be changed",
                                     EIO);
    _data.assign(mapSize(_state.storageType), 0);
    _index.clear();
    uint8_t block[kBlock];
    auto check = [&](unsigned b) {
        if (b >= _total)
            throw Pellix::POSIXException("ProDOS: index points past the volume", EIO);
        return b;
    };
    if (_state.storageType == 1) {
        _data[0] = _state.keyPointer;
    } else if (_state.storageType == 2) {
        _store.read(_state.keyPointer, block);
        for (unsigned i = 0; i < kPerIndex; ++i)
            _data[i] = check(pointer(block, i));
    } else {
        _index.assign(kTreeIndexBlocks, 0);
        _store.read(_state.keyPointer, block);
        uint8_t sub[kBlock];
        for (unsigned m = 0; m < kTreeIndexBlocks; ++m) {
            _index[m] = check(pointer(block, m));
            if (!_index[m])
                continue;
            _store.read(_index[m], sub);
            for (unsigned i = 0; i < kPerIndex; ++i)
                _data[m * kPerIndex + i] = check(pointer(sub, i));
        }
    }
    // Counted from the map, replacing the count handed in with the state. Types 2 and 3 start at 1
    // for the key block; for type 1 the key is the data block counted below.
    unsigned used = _state.storageType == 1 ? 0 : 1;
    for (unsigned b : _data)
        used += b != 0;
    for (unsigned b : _index)
        used += b != 0;
    _state.blocksUsed = used;
}

std::vector<unsigned> Fork::blocks() const {
    std::vector<unsigned> out;
    for (unsigned b : _data)
        if (b)
            out.push_back(b);
    for (unsigned b : _index)
        if (b)
            out.push_back(b);
    if (_state.storageType != 1)
        out.push_back(_state.keyPointer);
    return out;
}

// Copies block by block and returns the bytes copied, fewer than asked when the range crosses the
// end of file. Well below the end, offset 1000 and size 100 take 24 bytes from byte 488 of block
// 1, then 76 from block 2.
size_t Fork::read(uint64_t offset, void* buffer, size_t size) {
    if (offset >= _state.eof)
        return 0;
    size = static_cast<size_t>(std::min<uint64_t>(size, _state.eof - offset));
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint8_t block[kBlock];
    size_t done = 0;
    while (done < size) {
        uint64_t at = offset + done;
        size_t logical = static_cast<size_t>(at / kBlock);
        unsigned within = static_cast<unsigned>(at % kBlock);
        size_t n = std::min<size_t>(kBlock - within, size - done);
        unsigned b = logical < _data.size() ? _data[logical] : 0;
        if (b == 0)
            std::memset(block, 0, kBlock);
        else
            _store.read(b, block);
        std::memcpy(out + done, block + within, n);
        done += n;
    }
    return done;
}

std::vector<unsigned> Fork::widened(unsigned type) const {
    std::vector<unsigned> data = _data;
    data.resize(std::max(mapSize(type), data.size()), 0);
    return data;
}

// Works out the storage a map needs without touching the volume. kNew marks a block still to be
// allocated: needed counts those, while used counts all the blocks the fork will occupy, old and
// new.
Fork::Plan Fork::plan(unsigned type, std::vector<unsigned> data, unsigned eof) const {
    Plan p;
    p.type = type;
    p.eof = eof;
    data.resize(mapSize(type), 0);
    if (data[0] == 0)
        data[0] = kNew; // the first data block is never sparse
    p.data = std::move(data);
    unsigned needed = 0, used = 0;
    for (unsigned b : p.data) {
        needed += b == kNew;
        used += b != 0;
    }
    // True when the 256 slots from `first` are what an old index block already says, so that block
    // can be kept. A slot still to be allocated makes it differ.
    auto sameRun = [&](unsigned first, const std::vector<unsigned>& old, unsigned oldFirst) {
        for (unsigned i = 0; i < kPerIndex; ++i) {
            unsigned now = p.data[first + i];
            if (now == kNew || now != old[oldFirst + i])
                return false;
        }
        return true;
    };
    if (type == 1) {
        p.key = p.data[0];
    } else if (type == 2) {
        // A tree cut down to a sapling keeps its first index block when that stays as it was.
        if (_state.storageType == 2 && sameRun(0, _data, 0))
            p.key = _state.keyPointer;
        else if (_state.storageType == 3 && _index[0] && sameRun(0, _data, 0))
            p.key = _index[0];
        else
            p.key = kNew;
        needed += p.key == kNew;
        ++used;
    } else {
        p.index.assign(kTreeIndexBlocks, 0);
        bool same = _state.storageType == 3;
        // A group with no data gets no index block, and an unchanged one keeps its own. A sapling
        // growing into a tree hands over its index block as group 0, since both have the same
        // layout. The master index is kept only when all 128 of its pointers are.
        for (unsigned m = 0; m < kTreeIndexBlocks; ++m) {
            bool any = false;
            for (unsigned i = 0; i < kPerIndex && !any; ++i)
                any = p.data[m * kPerIndex + i] != 0;
            unsigned keep = 0;
            if (any && _state.storageType == 3 && _index[m] &&
                sameRun(m * kPerIndex, _data, m * kPerIndex))
                keep = _index[m];
            else if (any && m == 0 && _state.storageType == 2 && sameRun(0, _data, 0))
                keep = _state.keyPointer;
            p.index[m] = any ? (keep ? keep : kNew) : 0;
            needed += p.index[m] == kNew;
            used += p.index[m] != 0;
            if (_state.storageType != 3 || p.index[m] != _index[m])
                same = false;
        }
        p.key = same ? _state.keyPointer : kNew;
        needed += p.key == kNew;
        ++used;
    }
    p.blocksUsed = used;
    p.reserve = _reserve > 0 && used != _state.blocksUsed;
    p.needed = needed + (p.reserve ? _reserve : 0);
    return p;
}

void Fork::apply(Plan p, const std::function<void(unsigned, uint8_t*)>& fill, const Commit& owner,
                 std::vector<unsigned> reuse) {
    const ForkState next{p.type, p.key, p.blocksUsed, p.eof};
    if (p.needed == 0 && next.storageType == _state.storageType &&
        next.keyPointer == _state.keyPointer && next.blocksUsed == _state.blocksUsed &&
        p.data == widened(p.type) && next.eof == _state.eof)
        return;
    if (reuse.empty() && p.needed > bitmap().freeBlocks())
        throw Pellix::POSIXException("ProDOS: the volume is full", ENOSPC);

    std::vector<unsigned> fresh = reuse.empty() ? bitmap().allocate(p.needed) : std::move(reuse);
    size_t used = 0;
    auto take = [&](unsigned& slot) {
        if (slot == kNew)
            slot = fresh[used++];
    };
    // Data blocks first: their contents are in place before any index names them.
    uint8_t block[kBlock];
    for (size_t i = 0; i < p.data.size(); ++i) {
        if (p.data[i] != kNew)
            continue;
        take(p.data[i]);
        std::memset(block, 0, kBlock);
        fill(static_cast<unsigned>(i), block);
        _store.write(p.data[i], block);
    }
    std::set<unsigned> oldIndex(_index.begin(), _index.end());
    if (_state.storageType != 1)
        oldIndex.insert(_state.keyPointer);
    if (p.type == 1) {
        p.key = p.data[0];
    } else if (p.type == 2) {
        if (p.key == kNew) {
            take(p.key);
            std::memset(block, 0, kBlock);
            for (unsigned i = 0; i < kPerIndex; ++i)
                setPointer(block, i, p.data[i]);
            _store.write(p.key, block);
        }
    } else {
        for (unsigned m = 0; m < kTreeIndexBlocks; ++m) {
            if (p.index[m] != kNew)
                continue;
            take(p.index[m]);
            std::memset(block, 0, kBlock);
            for (unsigned i = 0; i < kPerIndex; ++i)
                setPointer(block, i, p.data[m * kPerIndex + i]);
            _store.write(p.index[m], block);
        }
        if (p.key == kNew) {
            take(p.key);
            std::memset(block, 0, kBlock);
            for (unsigned m = 0; m < kTreeIndexBlocks; ++m)
                setPointer(block, m, p.index[m]);
            _store.write(p.key, block);
        }
    }
    std::vector<unsigned> reserved(fresh.begin() + static_cast<long>(used), fresh.end());

    const ForkState state{p.type, p.key, p.blocksUsed, p.eof};
    std::vector<unsigned> release = owner(state, reserved);

    // What the new storage no longer names goes back to the free blocks, now that nothing
    // points at it.
    std::set<unsigned> kept(p.data.begin(), p.data.end());
    kept.insert(p.index.begin(), p.index.end());
    kept.insert(p.key);
    kept.insert(fresh.begin(), fresh.end()); // reused blocks, the owner's among them
    for (unsigned b : _data)
        if (b && !kept.count(b))
            release.push_back(b);
    for (unsigned b : oldIndex)
        if (b && !kept.count(b))
            release.push_back(b);
    _state = state;
    _data = std::move(p.data);
    _index = std::move(p.index);
    bitmap().release(release);
}

void Fork::setEof(unsigned eof, const Commit& owner) {
    const ForkState state{_state.storageType, _state.keyPointer, _state.blocksUsed, eof};
    std::vector<unsigned> release = owner(state, {});
    _state = state;
    bitmap().release(release);
}

// Zeroes what lies between the end of file and `end` in blocks the fork already has: bytes there
// may be left from earlier contents and would show once the end moves. Blocks skipFirst to
// skipLast are left to the caller. With eof 700 and end 2000, block 1 is cleared from byte 188 and
// blocks 2 and 3 in full.
void Fork::scrub(uint64_t end, unsigned skipFirst, unsigned skipLast) {
    const uint64_t eof = _state.eof;
    if (end <= eof)
        return;
    const size_t first = static_cast<size_t>(eof / kBlock);
    const size_t last = static_cast<size_t>((end - 1) / kBlock);
    uint8_t block[kBlock];
    for (size_t i = first; i <= last && i < _data.size(); ++i) {
        if (!_data[i] || (i >= skipFirst && i <= skipLast))
            continue;
        _store.read(_data[i], block);
        size_t from = i * kBlock < eof ? static_cast<size_t>(eof - i * kBlock) : 0;
        bool dirty = false;
        for (size_t j = from; j < kBlock; ++j)
            dirty |= block[j] != 0;
        if (!dirty)
            continue;
        std::memset(block + from, 0, kBlock - from);
        _store.write(_data[i], block);
    }
}

size_t Fork::write(uint64_t offset, const void* data, size_t size, const Commit& commit) {
    if (size == 0)
        return 0;
    if (offset > kMaxEof || size > kMaxEof - offset)
        throw Pellix::POSIXException("ProDOS: a fork ends at 16 MiB - 1 bytes", EFBIG);
    // Holes the write covers before a block the fork has are given zeroed blocks first, which
    // reads the same: what is overwritten in place then never lies past what is not yet
    // written, and the write is one run of blocks the fork has and one it has not, whose room
    // is known before anything is written.
    const size_t firstBlock = static_cast<size_t>(offset / kBlock);
    const size_t lastBlock = static_cast<size_t>((offset + size - 1) / kBlock);
    auto have = [&](size_t i) { return i < _data.size() && _data[i] != 0; };
    size_t hole = firstBlock;
    while (hole <= lastBlock && have(hole))
        ++hole;
    size_t lastHad = std::min(lastBlock, _data.empty() ? 0 : _data.size() - 1);
    while (lastHad > hole && !have(lastHad))
        --lastHad;
    if (hole < lastHad) {
        std::vector<unsigned> map = _data;
        for (size_t i = hole; i < lastHad; ++i)
            if (!map[i])
                map[i] = kNew;
        apply(
            plan(_state.storageType, std::move(map), _state.eof), [](unsigned, uint8_t*) {},
            commit);
    }
    writeRun(offset, static_cast<const uint8_t*>(data), size, commit);
    return size;
}

// True when a write up to `end` can go through grow: the type still suffices, the map reaches the
// end and block 0 exists. A sparse block 0 has to go through plan, which fills it in.
bool Fork::keepsType(uint64_t end) const {
    const uint64_t eof = std::max<uint64_t>(_state.eof, end);
    return StorageTypeFor(eof) <= _state.storageType && !_data.empty() && _data[0] != 0 &&
           (eof + kBlock - 1) / kBlock <= _data.size();
}

// Costs the missing blocks at the tail of a segment without copying the map. For a tree missing
// blocks 255 to 257, n is 3 and two groups are touched, so needed is 3 + 2 + 1 for the key block,
// plus any reserve.
Fork::Growth Fork::grow(size_t firstBlock, size_t blocks, uint64_t end) const {
    Growth g;
    g.eof = static_cast<unsigned>(std::max<uint64_t>(_state.eof, end));
    // A segment is blocks the fork has, then blocks it has not.
    g.to = firstBlock + blocks;
    g.from = firstBlock;
    while (g.from < g.to && _data[g.from] != 0)
        ++g.from;
    g.blocksUsed = _state.blocksUsed;
    const size_t n = g.to - g.from;
    if (n == 0)
        return g;
    g.blocksUsed += static_cast<unsigned>(n);
    if (_state.storageType == 3) {
        const size_t first = g.from / kPerIndex, last = (g.to - 1) / kPerIndex;
        g.groups = static_cast<unsigned>(last - first + 1);
        // A replaced index block leaves the count as it was; only one that was absent adds to it.
        for (size_t m = first; m <= last; ++m)
            g.blocksUsed += _index[m] == 0;
    }
    g.reserve = _reserve > 0;
    g.needed = static_cast<unsigned>(n) + g.groups + 1 + (g.reserve ? _reserve : 0);
    return g;
}

void Fork::applyGrowth(const Growth& g, const std::function<void(unsigned, uint8_t*)>& fill,
                       const Commit& owner) {
    const size_t n = g.to - g.from;
    if (n == 0) {
        if (g.eof != _state.eof)
            setEof(g.eof, owner);
        return;
    }
    if (_state.storageType == 1)
        throw Pellix::POSIXException("ProDOS: a seedling cannot grow in place", EIO);
    if (g.needed > bitmap().freeBlocks())
        throw Pellix::POSIXException("ProDOS: the volume is full", ENOSPC);

    const std::vector<unsigned> fresh = bitmap().allocate(g.needed);
    auto mapped = [&](size_t i) { return i >= g.from && i < g.to ? fresh[i - g.from] : _data[i]; };
    // Data blocks first: their contents are in place before any index names them.
    uint8_t block[kBlock];
    for (size_t i = g.from; i < g.to; ++i) {
        std::memset(block, 0, kBlock);
        fill(static_cast<unsigned>(i), block);
        _store.write(fresh[i - g.from], block);
    }
    std::vector<unsigned> old{_state.keyPointer};
    const size_t firstGroup = g.from / kPerIndex;
    size_t used = n;
    if (_state.storageType == 3) {
        for (size_t m = firstGroup; m < firstGroup + g.groups; ++m) {
            std::memset(block, 0, kBlock);
            for (unsigned i = 0; i < kPerIndex; ++i)
                setPointer(block, i, mapped(m * kPerIndex + i));
            _store.write(fresh[used++], block);
            if (_index[m])
                old.push_back(_index[m]);
        }
    }
    const unsigned key = fresh[used++];
    std::memset(block, 0, kBlock);
    if (_state.storageType == 2) {
        for (unsigned i = 0; i < kPerIndex; ++i)
            setPointer(block, i, mapped(i));
    } else {
        for (unsigned m = 0; m < kTreeIndexBlocks; ++m) {
            const bool renewed = m >= firstGroup && m < firstGroup + g.groups;
            setPointer(block, m, renewed ? fresh[n + (m - firstGroup)] : _index[m]);
        }
    }
    _store.write(key, block);
    const std::vector<unsigned> reserved(fresh.begin() + static_cast<long>(used), fresh.end());

    const ForkState state{_state.storageType, key, g.blocksUsed, g.eof};
    std::vector<unsigned> release = owner(state, reserved);

    for (size_t i = g.from; i < g.to; ++i)
        _data[i] = fresh[i - g.from];
    for (unsigned k = 0; k < g.groups; ++k)
        _index[firstGroup + k] = fresh[n + k];
    _state = state;
    // The old index blocks over the new ones, now that nothing points at them.
    release.insert(release.end(), old.begin(), old.end());
    bitmap().release(release);
}

void Fork::writeRun(uint64_t offset, const uint8_t* data, size_t size, const Commit& commit) {
    const size_t firstBlock = static_cast<size_t>(offset / kBlock);
    const size_t blocks = static_cast<size_t>((offset + size - 1) / kBlock) - firstBlock + 1;
    const uint64_t end = offset + size;
    // A write that keeps the storage type costs what it touches; one that changes it (at most
    // twice in a fork's life) builds the whole new map.
    const bool growth = keepsType(end);
    std::optional<Plan> planned;
    if (!growth) {
        const unsigned eof = static_cast<unsigned>(std::max<uint64_t>(_state.eof, end));
        const unsigned type = std::max(_state.storageType, StorageTypeFor(eof));
        std::vector<unsigned> map = widened(type);
        for (size_t i = firstBlock; i < firstBlock + blocks; ++i)
            if (map[i] == 0)
                map[i] = kNew;
        planned = plan(type, std::move(map), eof);
    }
    // Nothing is written unless all of it fits.
    if ((growth ? grow(firstBlock, blocks, end).needed : planned->needed) > bitmap().freeBlocks())
        throw Pellix::POSIXException("ProDOS: the volume is full", ENOSPC);
    const uint64_t eof = _state.eof;

    // The bytes of block i as the write leaves them: the old contents below the end of
    // file, zeros past it, the new bytes over both.
    auto compose = [&](size_t i, uint8_t* block) {
        uint64_t start = uint64_t(i) * kBlock;
        if (start < eof && eof - start < kBlock)
            std::memset(block + (eof - start), 0, kBlock - static_cast<size_t>(eof - start));
        else if (start >= eof)
            std::memset(block, 0, kBlock);
        uint64_t from = std::max<uint64_t>(start, offset);
        uint64_t to = std::min<uint64_t>(start + kBlock, end);
        if (from < to)
            std::memcpy(block + (from - start), data + (from - offset),
                        static_cast<size_t>(to - from));
    };
    const size_t lastBlock = firstBlock + blocks - 1;
    uint8_t block[kBlock];
    for (size_t i = firstBlock; i <= lastBlock; ++i) {
        if (i >= _data.size() || _data[i] == 0)
            continue;
        _store.read(_data[i], block);
        compose(i, block);
        _store.write(_data[i], block);
    }
    scrub(end, static_cast<unsigned>(firstBlock), static_cast<unsigned>(lastBlock));
    if (growth)
        applyGrowth(grow(firstBlock, blocks, end), compose, commit);
    else
        apply(std::move(*planned), compose, commit);
}

void Fork::truncate(uint64_t size, const Commit& commit) {
    if (size > kMaxEof)
        throw Pellix::POSIXException("ProDOS: a fork ends at 16 MiB - 1 bytes", EFBIG);
    if (size == _state.eof)
        return;
    const unsigned eof = static_cast<unsigned>(size);
    Plan p;
    if (size > _state.eof) {
        unsigned type = std::max(_state.storageType, StorageTypeFor(size));
        p = plan(type, widened(type), eof);
        if (p.needed > bitmap().freeBlocks())
            throw Pellix::POSIXException("ProDOS: the volume is full", ENOSPC);
        scrub(size, 1, 0);
    } else {
        unsigned type = StorageTypeFor(size);
        size_t keep = std::max<size_t>(1, static_cast<size_t>((size + kBlock - 1) / kBlock));
        keep = std::min(keep, _data.size());
        std::vector<unsigned> map(_data.begin(), _data.begin() + static_cast<long>(keep));
        p = plan(type, std::move(map), eof);
        if (p.needed > 0) {
            // A shorter fork needs new index blocks (and the owner its new key block), which the
            // data blocks it drops can be: the end of file moves first, so that those blocks,
            // still the fork's, are out of every reader's sight when they are written over.
            std::vector<unsigned> dropped;
            for (size_t i = keep; i < _data.size() && dropped.size() < p.needed; ++i)
                if (_data[i])
                    dropped.push_back(_data[i]);
            if (dropped.size() == p.needed) {
                setEof(eof, commit);
                apply(
                    std::move(p), [](unsigned, uint8_t*) {}, commit, std::move(dropped));
                return;
            }
            // Too few to drop for the room there is: the blocks past the new end stay the
            // fork's (zeroed before an end moves over them again).
            if (p.needed > bitmap().freeBlocks()) {
                setEof(eof, commit);
                return;
            }
        }
    }
    apply(
        std::move(p), [](unsigned, uint8_t*) {}, commit);
}

} // namespace ProDOS
