#ifndef PELLIX_PRODOS_DIRECTORY_H
#define PELLIX_PRODOS_DIRECTORY_H

#include "ProDOS/EntryRecord.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ProDOS {

class BlockStore;

// One directory's chain of blocks, loaded whole, and the changes to its entries. Each change
// is ordered so that a process killed between two writes leaves at worst a file count one
// above the active entries (a count is raised before an entry appears and lowered after
// one goes) or a chain one block longer than its entry says.
class Directory {
public:
    struct Slot {
        unsigned block = 0;
        unsigned index = 0; // place within the block, the header's place being 0
        unsigned length = EntryRecord::kLength;
        unsigned address() const { return block * 512 + 4 + index * length; }
        unsigned entryNumber() const { return index + 1; }
    };
    struct Item {
        Slot slot;
        EntryRecord entry;
    };

    // EIO for a chain that cannot be walked (a loop, a block past the volume, a header that is
    // not a directory's).
    Directory(BlockStore& store, unsigned key, unsigned totalBlocks);

    unsigned key() const { return _key; }
    bool isVolume() const { return _volume; }
    const std::vector<unsigned>& blocks() const { return _blocks; }
    unsigned fileCount() const;
    // The subdirectory header's pointer back to its entry.
    unsigned parentBlock() const;
    unsigned parentEntryNumber() const;

    std::vector<Item> items() const;
    std::optional<Item> find(const std::string& name) const;
    std::optional<Item> at(unsigned address) const;
    std::optional<Slot> freeSlot() const;

    void writeEntry(const Slot& slot, const EntryRecord& entry);
    void addEntry(const Slot& slot, const EntryRecord& entry);
    void removeEntry(const Slot& slot);
    // Links the block, which the caller has allocated, as a new empty last block.
    void append(unsigned block);
    // The subdirectory header's pointer back to its entry and the name it carries, which
    // ProDOS keeps the same as the entry's: one write.
    void setParent(unsigned block, unsigned entryNumber, const std::string& name);
    // Sets the file count to the active entries, when it is not already.
    void recount();

    // A new subdirectory's key block: the header ProDOS writes, no entries.
    static void WriteNew(BlockStore& store, unsigned block, const std::string& name,
                         unsigned createdDate, unsigned createdTime, unsigned parentBlock,
                         unsigned parentEntryNumber);

private:
    uint8_t* header() { return _data[0].data() + 4; }
    const uint8_t* header() const { return _data[0].data() + 4; }
    size_t position(unsigned block) const;
    void store(size_t position);
    unsigned activeCount() const;

    BlockStore& _store;
    unsigned _key;
    bool _volume;
    unsigned _entryLength;
    unsigned _perBlock;
    std::vector<unsigned> _blocks;
    std::vector<std::array<uint8_t, 512>> _data;
};

} // namespace ProDOS

#endif
