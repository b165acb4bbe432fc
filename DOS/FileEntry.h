#ifndef PELLIX_DOS_FILEENTRY_H
#define PELLIX_DOS_FILEENTRY_H

#include "DOS/SectorAddress.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace DOS {

// What a file's contents are read as, by its type.
enum class ContentKind {
    Raw,    // every data sector as it is
    Text,   // high bits cleared, CR as LF
    Basic,  // a 2-byte length, then the program
    Binary, // a 2-byte load address and a 2-byte length, then the bytes
};

// One file of a DOS 3.3 catalog: the 35-byte entry, and where its contents lie once the disk
// has walked its track/sector lists.
class FileEntry {
public:
    static constexpr unsigned kEntrySize = 35;
    static constexpr unsigned kNameLength = 30;
    static constexpr unsigned kFirstEntry = 0x0B;
    static constexpr unsigned kEntriesPerSector = 7;

    // The entry at `index` (0 to 6) of the catalog sector at `catalog`, taken as stored.
    FileEntry(const uint8_t* entry, SectorAddress catalog, unsigned index);

    // The 30 name bytes with their high bits cleared and trailing spaces removed: plain bytes
    // 0x00 to 0x7F, which may hold control characters and '/'.
    const std::string& name() const { return _name; }
    uint8_t typeByte() const { return _typeByte; }
    bool locked() const { return (_typeByte & 0x80) != 0; }
    // A 30-byte name field as the reader shows it (high bits cleared, trailing spaces removed),
    // and a name stored in one as DOS stores it (high bits set, padded with spaces); the name
    // holds at most 30 bytes.
    static std::string CleanName(const uint8_t* field);
    static void StoreName(uint8_t* field, std::string_view name);
    // T, I, A, B, S, R, a or b: the highest of the seven low bits that is set, as the catalog
    // listing shows it (T when none is).
    char typeLetter() const { return _letter; }
    ContentKind contentKind() const { return KindOf(_letter); }
    // The type and aux type ProDOS tools give the file (a binary file's aux type is its load
    // address).
    unsigned prodosType() const { return ProDOSTypeOf(_letter); }
    unsigned prodosAuxType() const;

    // The letter a type byte shows as, and what its contents are read as and mapped to.
    static char LetterOf(uint8_t typeByte);
    static ContentKind KindOf(char letter);
    static unsigned ProDOSTypeOf(char letter);
    // The type bits (lock bit clear) of a letter, and of the letter a ProDOS type maps to;
    // nothing for any other.
    static std::optional<uint8_t> TypeBitsOf(char letter);
    static std::optional<uint8_t> TypeBitsOfProDOS(unsigned prodosType);

    SectorAddress trackSectorList() const { return _list; }
    // The sector count the entry stores (lists and data); not used for reading.
    unsigned storedSectorCount() const { return _storedSectors; }
    SectorAddress catalogSector() const { return _catalog; }
    unsigned entryIndex() const { return _index; }
    // Byte offset of the entry inside its catalog sector.
    unsigned entryOffset() const { return kFirstEntry + _index * kEntrySize; }

    // After the disk has mapped the file:
    // The data sectors in file order up to the last one in use; a null address is a hole,
    // which reads as 256 zeros.
    const std::vector<SectorAddress>& dataSectors() const { return _data; }
    // The track/sector list sectors that were walked.
    const std::vector<SectorAddress>& listSectors() const { return _lists; }
    // The sectors the file takes: its lists and its data sectors but holes.
    unsigned sectorsUsed() const;
    uint64_t rawSize() const { return uint64_t(_data.size()) * 256; }
    // The length of what the file reads as, and where in the raw data it starts.
    uint64_t size() const { return _size; }
    uint64_t contentOffset() const { return _offset; }
    // A text file that holds data after its first zero byte: it reads as all of its data.
    bool randomAccess() const { return _randomAccess; }
    unsigned loadAddress() const { return _loadAddress; }
    // 0, or the errno that reading the file gives because its layout could not be read.
    int error() const { return _error; }
    // What was wrong with the lists or the data (empty for a sound file).
    const std::string& damage() const { return _damage; }

private:
    friend class Disk;

    std::string _name;
    uint8_t _typeByte;
    char _letter;
    SectorAddress _list;
    unsigned _storedSectors;
    SectorAddress _catalog;
    unsigned _index;

    std::vector<SectorAddress> _data;
    std::vector<SectorAddress> _lists;
    uint64_t _size = 0;
    uint64_t _offset = 0;
    bool _randomAccess = false;
    unsigned _loadAddress = 0;
    int _error = 0;
    std::string _damage;
};

} // namespace DOS

#endif
