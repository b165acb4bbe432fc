#include "Cache/ConcreteBlockCache.h"

#include "Device/BlockDevice.h"
#include "Pellix/Exception.h"
#include "Pellix/Log.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace Device {

std::shared_ptr<BlockCache> ConcreteBlockCache::Create(std::shared_ptr<BlockDevice> device,
                                                       unsigned size) {
    return std::make_shared<ConcreteBlockCache>(std::move(device), size);
}

ConcreteBlockCache::ConcreteBlockCache(std::shared_ptr<BlockDevice> device, unsigned size)
    : BlockCache(std::move(device)) {
    if (size < kMinimumSize)
        size = kMinimumSize;
    _entries.reserve(size);
    // The buffers start blank and reusable, so the list holds the whole pool before the first
    // acquire.
    for (unsigned i = 0; i < size; ++i) {
        _entries.push_back(std::make_unique<Entry>());
        setLast(_entries.back().get());
    }
}

ConcreteBlockCache::~ConcreteBlockCache() {
    // An exception leaving a destructor would end the process: report and go on, so that one
    // failing block does not keep the others from reaching the device.
    for (auto& entry : _entries) {
        if (!entry->dirty)
            continue;
        try {
            _device->write(entry->block, entry->buffer);
        } catch (const std::exception& e) {
            Pellix::Log::Error("ConcreteBlockCache: block %u not written back: %s\n", entry->block,
                               e.what());
        }
    }
    _entries.clear();
    try {
        _device->sync();
    } catch (const std::exception& e) {
        Pellix::Log::Error("ConcreteBlockCache: device not synced: %s\n", e.what());
    }
}

ConcreteBlockCache::Entry* ConcreteBlockCache::findEntry(unsigned block) const {
    // Blocks 2, 25 and 48 share bucket 2 (25 % 23 = 2), so the chain is compared by block number.
    // Blank entries are not chained, so their leftover number cannot match.
    for (Entry* e = _hashTable[hashFunction(block)]; e; e = e->nextHash)
        if (e->block == block)
            return e;
    return nullptr;
}

void ConcreteBlockCache::addEntry(Entry* entry) {
    unsigned bucket = hashFunction(entry->block);
    entry->nextHash = _hashTable[bucket];
    _hashTable[bucket] = entry;
}

void ConcreteBlockCache::removeEntry(Entry* entry) {
    // link points at the pointer that leads to the entry, so a bucket head and a later link are
    // changed the same way. The bucket comes from entry->block, so an entry must be removed before
    // that number changes.
    Entry** link = &_hashTable[hashFunction(entry->block)];
    while (*link && *link != entry)
        link = &(*link)->nextHash;
    if (*link)
        *link = entry->nextHash;
    entry->nextHash = nullptr;
}

// The entry must be on the list: one that is off it has no neighbours, would be taken for the only
// one, and _first and _last would be cleared.
void ConcreteBlockCache::unlink(Entry* entry) {
    if (entry->prev)
        entry->prev->next = entry->next;
    else
        _first = entry->next;
    if (entry->next)
        entry->next->prev = entry->prev;
    else
        _last = entry->prev;
    entry->next = entry->prev = nullptr;
}

void ConcreteBlockCache::setFirst(Entry* entry) {
    entry->prev = nullptr;
    entry->next = _first;
    if (_first)
        _first->prev = entry;
    else
        _last = entry;
    _first = entry;
}

void ConcreteBlockCache::setLast(Entry* entry) {
    entry->next = nullptr;
    entry->prev = _last;
    if (_last)
        _last->next = entry;
    else
        _first = entry;
    _last = entry;
}

// The entry comes back held once and not yet hashed; the caller fills the buffer and then calls
// addEntry.
ConcreteBlockCache::Entry* ConcreteBlockCache::newEntry(unsigned block) {
    Entry* entry = _first;
    if (entry) {
        // Written back before it leaves the list: when the device refuses, the entry and its
        // data stay where they were.
        if (entry->dirty) {
            _device->write(entry->block, entry->buffer);
            entry->dirty = false;
        }
        unlink(entry);
        if (!entry->blank)
            removeEntry(entry);
    } else {
        // With all buffers held, the pool grows instead of failing. Entries are allocated one by
        // one, so pointers already lent out stay valid when the vector moves.
        _entries.push_back(std::make_unique<Entry>());
        entry = _entries.back().get();
    }
    entry->next = entry->prev = entry->nextHash = nullptr;
    entry->count = 1;
    entry->block = block;
    entry->dirty = false;
    entry->blank = false;
    return entry;
}

// Makes a reusable entry blank again and the first to be reused.
void ConcreteBlockCache::forget(Entry* entry) {
    if (!entry->blank)
        removeEntry(entry);
    entry->blank = true;
    entry->dirty = false;
    if (entry->count == 0) {
        unlink(entry);
        setFirst(entry);
    }
}

void ConcreteBlockCache::incrementCount(Entry* entry) {
    // Off the list while held, so that newEntry cannot give the buffer to another block.
    if (entry->count == 0)
        unlink(entry);
    ++entry->count;
}

void ConcreteBlockCache::decrementCount(Entry* entry) {
    // A release without its acquire must not put the entry in the list a second time.
    if (entry->count <= 0)
        return;
    if (--entry->count == 0)
        setLast(entry);
}

void* ConcreteBlockCache::acquire(unsigned block) {
    if (Entry* entry = findEntry(block)) {
        incrementCount(entry);
        return entry->buffer;
    }
    Entry* entry = newEntry(block);
    try {
        _device->read(block, entry->buffer);
    } catch (...) {
        // The buffer goes back to the pool rather than being lost to it.
        entry->count = 0;
        entry->blank = true;
        setFirst(entry);
        throw;
    }
    // Hashed only after the read succeeded, so a failed read leaves nothing for findEntry to
    // return.
    addEntry(entry);
    return entry->buffer;
}

// A read-only device must never see a change, and the cache must not keep showing one: the
// changed buffer is dropped (or read again while somebody still holds it).
void ConcreteBlockCache::refuseChange(Entry* entry, const char* operation) {
    if (entry) {
        if (entry->count == 0) {
            forget(entry);
        } else {
            try {
                _device->read(entry->block, entry->buffer);
            } catch (...) {
            }
            entry->dirty = false;
        }
    }
    throw Pellix::Exception(std::string("ConcreteBlockCache::") + operation +
                            ": Read-only device.");
}

void ConcreteBlockCache::release(unsigned block, int flags) {
    Entry* entry = findEntry(block);
    if (!entry)
        return;
    // kBlockCommitNow alone counts as a change too.
    bool dirty = flags & (kBlockDirty | kBlockCommitNow);
    if (dirty && _readOnly) {
        // The hold ends before the refusal: the caller who gets the exception holds nothing, and
        // after the last holder refuseChange can drop the buffer instead of reading it again.
        decrementCount(entry);
        refuseChange(entry, "release");
    }
    if (dirty)
        entry->dirty = true;
    decrementCount(entry);
    if (flags & kBlockCommitNow) {
        // The dirty flag is cleared only after the write, so when the device throws, a later reuse
        // or sync tries again.
        _device->write(entry->block, entry->buffer);
        entry->dirty = false;
    }
}

void ConcreteBlockCache::write(unsigned block, const void* buffer) {
    if (_readOnly)
        refuseChange(nullptr, "write");
    if (Entry* entry = findEntry(block)) {
        entry->dirty = true;
        std::memcpy(entry->buffer, buffer, kBlockSize);
        return;
    }
    // The whole block is replaced, so nothing is read from the device first. Nobody keeps a
    // pointer to the buffer, so the count of 1 from newEntry goes back to 0 before the entry joins
    // the list.
    Entry* entry = newEntry(block);
    entry->count = 0;
    entry->dirty = true;
    std::memcpy(entry->buffer, buffer, kBlockSize);
    addEntry(entry);
    setLast(entry);
}

void ConcreteBlockCache::markDirty(unsigned block) {
    // A block without a buffer is ignored, even on a read-only device.
    Entry* entry = findEntry(block);
    if (!entry)
        return;
    if (_readOnly)
        refuseChange(entry, "markDirty");
    entry->dirty = true;
}

void ConcreteBlockCache::sync() {
    // Walks the pool, not the list, so that changed blocks still held are written too. When a
    // write throws, the blocks not reached stay dirty for the next sync.
    for (auto& entry : _entries) {
        if (entry->dirty) {
            _device->write(entry->block, entry->buffer);
            entry->dirty = false;
        }
    }
    _device->sync();
}

} // namespace Device
