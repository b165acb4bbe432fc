#include "ProDOS/Directory.h"

#include "Endian/Endian.h"
#include "Pellix/Exception.h"
#include "ProDOS/BlockStore.h"
#include "ProDOS/FileName.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

namespace ProDOS {

namespace {

[[noreturn]] void damaged(unsigned key, const std::string& why) {
    throw Pellix::POSIXException("ProDOS: directory at block " + std::to_string(key) + ": " + why,
                                 EIO);
}

} // namespace

Directory::Directory(BlockStore& store, unsigned key, unsigned totalBlocks)
    : _store(store), _key(key), _volume(false), _entryLength(0), _perBlock(0) {
    if (key == 0)
        damaged(key, "no directory starts at block 0");
    std::set<unsigned> seen;
    unsigned block = key, previous = 0;
    while (block != 0) {
        if (block >= totalBlocks || !seen.insert(block).second)
            damaged(key, "chain leaves the volume or loops at block " + std::to_string(block));
        _blocks.push_back(block);
        _data.emplace_back();
        _store.read(block, _data.back().data());
        if (LittleEndian::Read16(_data.back().data(), 0) != previous)
            damaged(key, "block " + std::to_string(block) + " does not link back");
        previous = block;
        block = LittleEndian::Read16(_data.back().data(), 2);
    }
    const unsigned type = header()[0] >> 4;
    if (type != 0xE && type != 0xF)
        damaged(key, "no directory header");
    _volume = type == 0xF;
    _entryLength = header()[0x1F];
    _perBlock = header()[0x20];
    if (_entryLength < EntryRecord::kLength || _perBlock == 0 || 4 + _perBlock * _entryLength > 512)
        damaged(key, "entries of an impossible size");
}

unsigned Directory::fileCount() const {
    return LittleEndian::Read16(header(), 0x21);
}

unsigned Directory::parentBlock() const {
    return LittleEndian::Read16(header(), 0x23);
}

unsigned Directory::parentEntryNumber() const {
    return header()[0x25];
}

std::vector<Directory::Item> Directory::items() const {
    std::vector<Item> out;
    for (size_t b = 0; b < _blocks.size(); ++b) {
        // Place 0 of the key block is the header, so entries start at 1 there and at 0 in later
        // blocks.
        for (unsigned i = b == 0 ? 1 : 0; i < _perBlock; ++i) {
            const uint8_t* e = _data[b].data() + 4 + i * _entryLength;
            if ((e[0] >> 4) == 0)
                continue;
            Item item;
            item.slot = Slot{_blocks[b], i, _entryLength};
            item.entry.Decode(e);
            out.push_back(item);
        }
    }
    return out;
}

unsigned Directory::activeCount() const {
    return static_cast<unsigned>(items().size());
}

std::optional<Directory::Item> Directory::find(const std::string& name) const {
    // Only the entry found is decoded whole: a create looks its name up in every entry.
    for (size_t b = 0; b < _blocks.size(); ++b) {
        for (unsigned i = b == 0 ? 1 : 0; i < _perBlock; ++i) {
            const uint8_t* e = _data[b].data() + 4 + i * _entryLength;
            const unsigned length = e[0] & 0x0F;
            // A storage type of 0 marks a free place. Comparing lengths first avoids building a
            // string for most mismatches.
            if ((e[0] >> 4) == 0 || length != name.size() ||
                !FileName::Same(std::string(reinterpret_cast<const char*>(e + 1), length), name))
                continue;
            Item item;
            item.slot = Slot{_blocks[b], i, _entryLength};
            item.entry.Decode(e);
            return item;
        }
    }
    return std::nullopt;
}

// Matches only the exact start of an active entry; an address inside an entry or at a free place
// finds nothing.
std::optional<Directory::Item> Directory::at(unsigned address) const {
    for (const Item& item : items())
        if (item.slot.address() == address)
            return item;
    return std::nullopt;
}

std::optional<Directory::Slot> Directory::freeSlot() const {
    for (size_t b = 0; b < _blocks.size(); ++b)
        for (unsigned i = b == 0 ? 1 : 0; i < _perBlock; ++i)
            if ((_data[b][4 + i * _entryLength] >> 4) == 0)
                return Slot{_blocks[b], i, _entryLength};
    return std::nullopt;
}

// Callers run this before touching the copy, so a slot from another directory throws with nothing
// changed.
size_t Directory::position(unsigned block) const {
    for (size_t i = 0; i < _blocks.size(); ++i)
        if (_blocks[i] == block)
            return i;
    throw Pellix::POSIXException(
        "ProDOS: block " + std::to_string(block) + " is not in the directory", EIO);
}

void Directory::store(size_t position) {
    _store.write(_blocks[position], _data[position].data());
}

void Directory::writeEntry(const Slot& slot, const EntryRecord& entry) {
    size_t p = position(slot.block);
    entry.Encode(_data[p].data() + 4 + slot.index * _entryLength);
    store(p);
}

// The slot must be free: an entry already active there would be counted twice. With 7 active
// entries and a stored count of 9, the count becomes 8.
void Directory::addEntry(const Slot& slot, const EntryRecord& entry) {
    size_t p = position(slot.block);
    // Counted from the entries themselves, so that a count left high by an interrupted
    // change comes right again.
    LittleEndian::Write16(header(), 0x21, static_cast<unsigned short>(activeCount() + 1));
    // In the key block the count and the entry go out in one write; elsewhere the raised count
    // must reach the disk first.
    if (p != 0)
        store(0);
    entry.Encode(_data[p].data() + 4 + slot.index * _entryLength);
    store(p);
}

void Directory::removeEntry(const Slot& slot) {
    size_t p = position(slot.block);
    // Zeroing the first byte frees the place, so the activeCount below already leaves this entry
    // out.
    std::memset(_data[p].data() + 4 + slot.index * _entryLength, 0, EntryRecord::kLength);
    if (p != 0)
        store(p);
    LittleEndian::Write16(header(), 0x21, static_cast<unsigned short>(activeCount()));
    store(0);
}

void Directory::append(unsigned block) {
    std::array<uint8_t, 512> fresh{};
    LittleEndian::Write16(fresh.data(), 0, static_cast<unsigned short>(_blocks.back()));
    // The new block is written complete with its back link before anything points to it. Stopping
    // here leaves the old chain intact.
    _store.write(block, fresh.data());
    LittleEndian::Write16(_data.back().data(), 2, static_cast<unsigned short>(block));
    store(_blocks.size() - 1);
    _blocks.push_back(block);
    _data.push_back(fresh);
}

void Directory::setParent(unsigned block, unsigned entryNumber, const std::string& name) {
    const std::string stored = FileName::Stored(name);
    std::memset(header() + 1, 0, 15);
    std::memcpy(header() + 1, stored.data(), std::min<size_t>(stored.size(), 15));
    header()[0] = static_cast<uint8_t>(0xE0 | std::min<size_t>(stored.size(), 15));
    LittleEndian::Write16(header(), 0x23, static_cast<unsigned short>(block));
    header()[0x25] = static_cast<uint8_t>(entryNumber);
    header()[0x26] = EntryRecord::kLength;
    store(0);
}

void Directory::recount() {
    const unsigned active = activeCount();
    if (fileCount() == active)
        return;
    LittleEndian::Write16(header(), 0x21, static_cast<unsigned short>(active));
    store(0);
}

// Writes just the key block; the entry in the parent directory is left to the caller. The zeroed
// buffer already supplies both null links and a file count of 0.
void Directory::WriteNew(BlockStore& store, unsigned block, const std::string& name,
                         unsigned createdDate, unsigned createdTime, unsigned parentBlock,
                         unsigned parentEntryNumber) {
    uint8_t data[512] = {};
    uint8_t* h = data + 4;
    std::string stored = FileName::Stored(name);
    // The length shares its byte with the type, so a five-letter name gives 0xE5. The stored name
    // must not exceed 15 characters: 16 would turn the byte into 0xF0, a volume header.
    h[0] = static_cast<uint8_t>(0xE0 | stored.size());
    std::memcpy(h + 1, stored.data(), stored.size());
    h[0x10] = 0x75; // the value ProDOS 8 requires here
    LittleEndian::Write16(h, 0x18, static_cast<unsigned short>(createdDate));
    LittleEndian::Write16(h, 0x1A, static_cast<unsigned short>(createdTime));
    h[0x1E] = 0xC3;
    h[0x1F] = EntryRecord::kLength;
    // The 13 places include the header's own, which leaves 12 for entries in this block.
    h[0x20] = 0x0D;
    LittleEndian::Write16(h, 0x23, static_cast<unsigned short>(parentBlock));
    h[0x25] = static_cast<uint8_t>(parentEntryNumber);
    h[0x26] = EntryRecord::kLength;
    store.write(block, data);
}

} // namespace ProDOS
