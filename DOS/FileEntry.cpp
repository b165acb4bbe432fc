#include "DOS/FileEntry.h"

namespace DOS {

namespace {

constexpr unsigned kTypeOffset = 0x02;
constexpr unsigned kNameOffset = 0x03;
constexpr unsigned kCountOffset = 0x21;

// The letters of the seven type bits, lowest first.
constexpr char kLetters[] = {'I', 'A', 'B', 'S', 'R', 'a', 'b'};

} // namespace

FileEntry::FileEntry(const uint8_t* entry, SectorAddress catalog, unsigned index)
    : _typeByte(entry[kTypeOffset]), _letter(LetterOf(_typeByte)), _list{entry[0], entry[1]},
      _storedSectors(entry[kCountOffset] | entry[kCountOffset + 1] << 8), _catalog(catalog),
      _index(index) {
    _name = CleanName(entry + kNameOffset);
}

std::string FileEntry::CleanName(const uint8_t* field) {
    std::string name;
    for (unsigned i = 0; i < kNameLength; ++i)
        name.push_back(static_cast<char>(field[i] & 0x7F));
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    return name;
}

void FileEntry::StoreName(uint8_t* field, std::string_view name) {
    for (unsigned i = 0; i < kNameLength; ++i)
        field[i] = i < name.size() ? static_cast<uint8_t>(name[i]) | 0x80 : 0xA0;
}

unsigned FileEntry::sectorsUsed() const {
    unsigned used = static_cast<unsigned>(_lists.size());
    for (const SectorAddress& a : _data)
        used += !a.isNull();
    return used;
}

char FileEntry::LetterOf(uint8_t typeByte) {
    for (unsigned bit = 7; bit-- > 0;)
        if (typeByte & (1u << bit))
            return kLetters[bit];
    return 'T';
}

std::optional<uint8_t> FileEntry::TypeBitsOf(char letter) {
    if (letter == 'T')
        return 0;
    for (unsigned bit = 0; bit < 7; ++bit)
        if (kLetters[bit] == letter)
            return static_cast<uint8_t>(1u << bit);
    return std::nullopt;
}

std::optional<uint8_t> FileEntry::TypeBitsOfProDOS(unsigned prodosType) {
    for (char letter : {'T', 'I', 'A', 'B', 'S', 'R', 'a', 'b'})
        if (ProDOSTypeOf(letter) == prodosType)
            return TypeBitsOf(letter);
    return std::nullopt;
}

ContentKind FileEntry::KindOf(char letter) {
    switch (letter) {
    case 'T':
        return ContentKind::Text;
    case 'I':
    case 'A':
        return ContentKind::Basic;
    case 'B':
        return ContentKind::Binary;
    default:
        return ContentKind::Raw;
    }
}

unsigned FileEntry::ProDOSTypeOf(char letter) {
    switch (letter) {
    case 'T':
        return 0x04;
    case 'I':
        return 0xFA;
    case 'A':
        return 0xFC;
    case 'B':
        return 0x06;
    case 'S':
        return 0xF2;
    case 'R':
        return 0xFE;
    case 'a':
        return 0xF3;
    default: // 'b'
        return 0xF4;
    }
}

unsigned FileEntry::prodosAuxType() const {
    if (_letter == 'A')
        return 0x0801;
    // Still 0 until Disk::measure has read the file's header.
    if (_letter == 'B')
        return _loadAddress;
    return 0;
}

} // namespace DOS
