/*
 * Converts a directory entry between its 39 stored bytes and plain integer fields. Decode and
 * Encode share one set of offsets and must change together, or an entry read and written back
 * would have its fields moved. SetName and ShownName translate between the caller's spelling and
 * the stored pair of upper-case name and case word.
 */
#include "ProDOS/EntryRecord.h"

#include "Endian/Endian.h"
#include "ProDOS/FileName.h"

#include <cstring>

namespace ProDOS {

void EntryRecord::Decode(const uint8_t* e) {
    // One byte carries both: 0x26 is storage type 2 with a name of 6 characters. The nibble caps
    // the length at 15, so the copy fits name and leaves a zero after it.
    storageType = e[0] >> 4;
    nameLength = e[0] & 0x0F;
    std::memset(name, 0, sizeof name);
    std::memcpy(name, e + 1, nameLength);
    fileType = e[0x10];
    keyPointer = LittleEndian::Read16(e, 0x11);
    blocksUsed = LittleEndian::Read16(e, 0x13);
    eof = LittleEndian::Read24(e + 0x15);
    createdDate = LittleEndian::Read16(e, 0x18);
    createdTime = LittleEndian::Read16(e, 0x1A);
    caseWord = LittleEndian::Read16(e, 0x1C);
    access = e[0x1E];
    auxType = LittleEndian::Read16(e, 0x1F);
    modifiedDate = LittleEndian::Read16(e, 0x21);
    modifiedTime = LittleEndian::Read16(e, 0x23);
    headerPointer = LittleEndian::Read16(e, 0x25);
}

void EntryRecord::Encode(uint8_t* e) const {
    std::memset(e, 0, kLength);
    // The mask keeps a length over 15 out of the storage type's nibble.
    e[0] = static_cast<uint8_t>(storageType << 4 | (nameLength & 0x0F));
    std::memcpy(e + 1, name, nameLength & 0x0F);
    e[0x10] = static_cast<uint8_t>(fileType);
    LittleEndian::Write16(e, 0x11, static_cast<unsigned short>(keyPointer));
    LittleEndian::Write16(e, 0x13, static_cast<unsigned short>(blocksUsed));
    LittleEndian::Write24(e + 0x15, eof);
    LittleEndian::Write16(e, 0x18, static_cast<unsigned short>(createdDate));
    LittleEndian::Write16(e, 0x1A, static_cast<unsigned short>(createdTime));
    LittleEndian::Write16(e, 0x1C, static_cast<unsigned short>(caseWord));
    e[0x1E] = static_cast<uint8_t>(access);
    LittleEndian::Write16(e, 0x1F, static_cast<unsigned short>(auxType));
    LittleEndian::Write16(e, 0x21, static_cast<unsigned short>(modifiedDate));
    LittleEndian::Write16(e, 0x23, static_cast<unsigned short>(modifiedTime));
    LittleEndian::Write16(e, 0x25, static_cast<unsigned short>(headerPointer));
}

void EntryRecord::SetName(const std::string& shown) {
    std::string stored = FileName::Stored(shown);
    nameLength = static_cast<unsigned>(stored.size());
    std::memset(name, 0, sizeof name);
    std::memcpy(name, stored.data(), nameLength);
    // Taken from the shown spelling, since the stored one has lost its case.
    caseWord = FileName::CaseWord(shown);
}

std::string EntryRecord::ShownName() const {
    return FileName::Shown(name, nameLength, caseWord);
}

} // namespace ProDOS
