#ifndef PELLIX_PRODOS_ENTRYRECORD_H
#define PELLIX_PRODOS_ENTRYRECORD_H

#include <cstdint>
#include <string>

namespace ProDOS {

// One 39-byte file entry exactly as stored: what the change engine reads, edits and writes
// back. Unlike FileEntry it keeps the stored name, the case word and the date words, so that
// writing it back changes nothing it was not asked to change.
struct EntryRecord {
    static constexpr unsigned kLength = 0x27;
    // A reserved access bit (ProDOS ignores it) that the change engine sets on the old entry of
    // a move before it writes the new one: two entries of one file are an unfinished move only
    // when one of them carries it, and that one is the entry to drop.
    static constexpr unsigned kMovingAway = 0x10;

    unsigned storageType = 0;
    unsigned nameLength = 0;
    char name[16] = {};
    unsigned fileType = 0;
    unsigned keyPointer = 0;
    unsigned blocksUsed = 0;
    unsigned eof = 0;
    unsigned createdDate = 0, createdTime = 0;
    unsigned caseWord = 0; // the version bytes, or GS/OS lower-case bits
    unsigned access = 0;
    unsigned auxType = 0;
    unsigned modifiedDate = 0, modifiedTime = 0;
    unsigned headerPointer = 0;

    void Decode(const uint8_t* entry);
    void Encode(uint8_t* entry) const;

    void SetName(const std::string& name); // the caller has validated it
    std::string StoredName() const { return std::string(name, nameLength); }
    std::string ShownName() const;
    bool Active() const { return storageType != 0; }
};

} // namespace ProDOS

#endif
