#ifndef PELLIX_DOS_FILECONTENT_H
#define PELLIX_DOS_FILECONTENT_H

#include "DOS/FileEntry.h"

#include <cstdint>
#include <string>
#include <vector>

namespace DOS {

// The way in to what Disk::read gives out: the raw data sectors that make a file of a kind read
// as `content`, so that what is written reads back the same.
class FileContent {
public:
    // B: the load address and the length, then the bytes; A and I: the length, then the
    // program; T: LF stored as CR, every byte with its high bit set (zero bytes, which only a
    // random-access file holds, stay zero); the other kinds as they are (they read as whole
    // sectors). Throws a POSIXException, with nothing made, for content the kind cannot give
    // back: EFBIG past the 65,535 bytes a length holds; EINVAL for text holding a CR (it would
    // read as LF), a byte above 0x7F (it would lose its high bit) or ending in a zero byte (the
    // text would end before it).
    static std::vector<uint8_t> Encode(ContentKind kind, unsigned address,
                                       const std::string& content);
    // What a two-byte length holds.
    static constexpr uint64_t kMaxHeaderLength = 0xFFFF;
};

} // namespace DOS

#endif
