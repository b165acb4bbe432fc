#ifndef PELLIX_PASCAL_FILEENTRY_H
#define PELLIX_PASCAL_FILEENTRY_H

#include "Pascal/Date.h"
#include "Pascal/Entry.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Pascal {

class TextWriter;

// One file of a Pascal volume: its directory entry and the reading of its contents. Text
// files (kind 3) read as plain text decoded from their pages; every other kind reads raw.
class FileEntry : public Entry {
public:
    static constexpr unsigned kMaxNameLength = 15;

    // An entry from the 26 bytes of a directory record, taken as stored.
    static std::shared_ptr<FileEntry> Open(const void* bytes);
    // A new entry, not yet placed on a volume; the name is stored upper-cased.
    static std::shared_ptr<FileEntry> Create(const char* name, unsigned kind);

    static unsigned ValidName(const char* name) { return Entry::ValidName(name, kMaxNameLength); }
    // Throws EINVAL for a name Pascal cannot hold, ENAMETOOLONG for one that is too long.
    static void CheckName(const char* name);

    // Only this class makes entries (through Open and Create); the key keeps it so while
    // letting make_shared reach the constructor.
    class Key {
        friend class FileEntry;
        Key() = default;
    };
    explicit FileEntry(Key);
    ~FileEntry() override;

    void writeDirectoryEntry(LittleEndian::IOBuffer* buffer) override;

    const char* name() const { return _name; }
    unsigned nameLength() const { return _nameLength; }
    unsigned status() const { return _status; }
    unsigned lastByte() const { return _lastByte; }
    Date modification() const { return _modification; }
    unsigned maxFileSize() const { return _maxFileSize; }

    unsigned fileSize();
    unsigned dataFileSize() const;
    unsigned textFileSize();

    // Copies up to size bytes from offset; returns how many, 0 at or past the end. EIO when
    // the entry is no longer on a volume, or a block cannot be read.
    unsigned read(uint8_t* buffer, unsigned size, unsigned offset);

    // Writing reports a failure as a Pellix::POSIXException (EROFS for an entry no longer on a
    // writable volume, EINVAL, ENOSPC, EIO), with nothing changed but, for a device that
    // failed half-way, a prefix of the data.
    // Writes bytes into a data file, growing it up to maxFileSize; returns size.
    int write(const uint8_t* data, unsigned size, unsigned offset);
    // Replaces the whole contents of a text file, in whole pages; returns the bytes the run
    // now holds (blocks x 512).
    int write(const TextWriter& text);
    // Sets the size; a text file can only be emptied.
    int truncate(unsigned size);
    // Resizes the raw run, zeroing what it grows by; the caller writes the entry back.
    int truncateCommon(unsigned size);
    // Chooses lastBlock and lastByte for a raw size, in memory only.
    void setFileSize(unsigned size);

    // Changes the kind and writes the entry back while the volume lives; EINVAL for a kind
    // Pascal does not have.
    void setFileKind(unsigned kind);
    // Changes the date and writes the entry back.
    void setModification(Date date);
    // Renames in memory only; the caller writes the entry back.
    void setName(const char* name);

    // Expands a leading DLE space run of one line in place.
    static bool Uncompress(std::string& line);
    // Replaces a leading run of 3 or more spaces (up to 223 of them) by DLE and 32 + the run.
    static bool Compress(std::string& line);

    // The decoded length of the text page that starts at block, and the decoded bytes: at
    // most capacity of them are stored, none when output is null.
    unsigned textDecodePage(unsigned block, uint8_t* output, unsigned capacity);

private:
    friend class VolumeEntry;

    unsigned dataRead(uint8_t* buffer, unsigned size, unsigned offset);
    unsigned textRead(uint8_t* buffer, unsigned size, unsigned offset);
    void textInit();
    // Reads the raw page at block into raw (1024 bytes); returns its raw length.
    unsigned textReadPage(unsigned block, uint8_t* raw);
    // Bytes used in the last block, as far as a block can hold them.
    unsigned usedInLastBlock() const { return _lastByte < 512 ? _lastByte : 512; }
    void dropTextCache();
    // The volume; EIO when the entry is on none.
    std::shared_ptr<VolumeEntry> liveVolume() const;
    // The volume, which can be written: EROFS when it is gone or read-only.
    std::shared_ptr<VolumeEntry> writableVolume();
    // Zeroes the raw bytes [from, to) of the run through the volume.
    void zeroRange(VolumeEntry& volume, unsigned from, unsigned to);

    unsigned _status;
    unsigned _nameLength;
    char _name[16];
    unsigned _lastByte;
    Date _modification;
    unsigned _maxFileSize;
    std::optional<std::vector<unsigned>> _pageSizes;
    unsigned _textSize;
};

} // namespace Pascal

#endif
