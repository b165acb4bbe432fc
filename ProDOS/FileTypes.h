#ifndef PELLIX_PRODOS_FILETYPES_H
#define PELLIX_PRODOS_FILETYPES_H

#include <cstdint>

namespace ProDOS {

// What a ProDOS file type and aux type stand for on other systems.

// Writes the 8 bytes of Finder type and creator that stand for the file type and aux type: a
// well-known Macintosh type where there is one, otherwise 'p', the file type, the aux type (high
// byte first) and the creator "pdos".
void FinderTypeCreator(uint8_t* info, unsigned fileType, unsigned auxType);

// True for the kinds that hold plain text in the Macintosh character set.
bool IsTextFile(unsigned fileType, unsigned auxType);

// The MIME type of the few kinds that have one, or null.
const char* MimeType(unsigned fileType, unsigned auxType);

} // namespace ProDOS

#endif
