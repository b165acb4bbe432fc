#ifndef PELLIX_PASCAL_ENTRY_H
#define PELLIX_PASCAL_ENTRY_H

#include "Endian/IOBuffer.h"

#include <memory>

namespace Pascal {

class VolumeEntry;

// Byte layout of the Pascal directory.
constexpr unsigned kDirectoryStart = 1024; // byte address of entry 0, the volume header
constexpr unsigned kEntrySize = 26;
constexpr unsigned kTextKind = 3;
constexpr unsigned kCodeKind = 2;
constexpr unsigned kDataKind = 5;
constexpr unsigned kLastKind = 8; // the secure directory; 0 is an untyped file

// What the volume header and a file entry have in common: a run of blocks and a kind.
class Entry : public std::enable_shared_from_this<Entry> {
public:
    virtual ~Entry();

    // Writes the common first five bytes of a directory entry at the buffer's position.
    virtual void writeDirectoryEntry(LittleEndian::IOBuffer* buffer);

    unsigned firstBlock() const { return _firstBlock; }
    unsigned lastBlock() const { return _lastBlock; }
    unsigned fileKind() const { return _fileKind; }
    unsigned inode() const { return _inode; }
    // The run's length; 0 for a run whose end lies before its start.
    unsigned blocks() const { return _lastBlock > _firstBlock ? _lastBlock - _firstBlock : 0; }
    unsigned entryAddress() const { return _entryAddress; }
    void setInode(unsigned inode) { _inode = inode; }
    std::weak_ptr<VolumeEntry> parent() const { return _parent; }

    // The length of name when it is a valid name of at most maxLength characters, else 0.
    static unsigned ValidName(const char* name, unsigned maxLength);

protected:
    Entry();
    explicit Entry(const void* bytes);

    void init(const void* bytes);

    unsigned _firstBlock;
    unsigned _lastBlock;
    unsigned _fileKind;
    unsigned _inode;
    std::weak_ptr<VolumeEntry> _parent;
    unsigned _entryAddress;
};

} // namespace Pascal

#endif
