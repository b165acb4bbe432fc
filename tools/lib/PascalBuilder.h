#ifndef PELLIX_TOOLS_PASCALBUILDER_H
#define PELLIX_TOOLS_PASCALBUILDER_H

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace Tools {

// Writes an Apple Pascal volume byte by byte, on its own, so that images made with it test the
// volume engine rather than repeat its mistakes. Every field can be forced to a damaged value.
class PascalBuilder {
public:
    struct File {
        std::string name;
        unsigned kind = 2;
        std::string bytes; // the raw contents of the block run
        uint16_t date = 0; // packed: year << 9 | day << 4 | month
        unsigned status = 0;
        // Placement: by default right after the previous file (or the directory), plus gap.
        unsigned gapBefore = 0;
        std::optional<unsigned> firstBlock;
        // By default the run holds the bytes exactly and lastByte is what the last block uses.
        std::optional<unsigned> lastBlock;
        std::optional<unsigned> lastByte;
        std::optional<unsigned> nameLength; // stored length byte, whatever the name is
    };

    PascalBuilder(std::string volumeName, unsigned blocks);

    PascalBuilder& lastBoot(uint16_t packedDate);
    // Adds a file of raw bytes; returns its record for further changes.
    File& addFile(const std::string& name, unsigned kind, const std::string& bytes,
                  uint16_t date = 0);
    // Adds a text file (kind 3) holding text encoded into Pascal pages.
    File& addText(const std::string& name, const std::string& text, uint16_t date = 0);

    // Header fields forced to other values than the files imply.
    std::optional<unsigned> headerLastBlock;  // default 6
    std::optional<unsigned> headerFileCount;  // default the number of files
    std::optional<unsigned> headerNameLength; // default the name's length
    std::optional<unsigned> headerVolumeBlocks;
    // Extra bytes of the directory region, written after the records (offset from byte 1024).
    std::vector<std::pair<unsigned, uint8_t>> pokes;

    // The whole volume, blocks × 512 bytes.
    std::vector<uint8_t> build() const;
    void write(const std::string& path) const;

    // The raw page format of a text: a zero header page, then 1024-byte pages of whole lines,
    // each ended by CR, leading space runs of 3 or more as DLE and 32 + the run length.
    static std::string EncodeText(const std::string& text);
    // The plain text a Pascal page run decodes to (header page skipped), independently of the
    // engine: zeros dropped, DLE n as n - 32 spaces, CR as LF.
    static std::string DecodeText(const std::string& raw);

    const std::deque<File>& files() const { return _files; }
    unsigned blocks() const { return _blocks; }

private:
    std::string _name;
    unsigned _blocks;
    uint16_t _lastBoot = 0;
    std::deque<File> _files; // records stay in place as files are added
};

} // namespace Tools

#endif
