#ifndef PELLIX_PASCAL_TEXTWRITER_H
#define PELLIX_PASCAL_TEXTWRITER_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Pascal {

// Builds the page format of a Pascal text file from lines of plain text: a zero header page,
// then 1024-byte pages of whole lines, each ended by a carriage return, padded with zeros.
class TextWriter {
public:
    static constexpr unsigned kPageSize = 1024;

    TextWriter();
    // Plain text as a reader of the file shows it: lines ended by LF, the last one perhaps not
    // ended (it is stored without its CR, and reads back so). EINVAL for what the format cannot
    // hold as it is: NUL, CR or DLE, and a line longer than a page.
    explicit TextWriter(std::string_view text);
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;
    ~TextWriter();

    // Appends one line; a final line feed or carriage return ends it, otherwise a carriage
    // return is added. Throws, leaving the writer unchanged, when the converted line does not
    // fit in one page.
    void writeLine(const char* text);
    void writeLine(const char* text, unsigned length);

    // The 512-byte blocks the text occupies, the header page included.
    unsigned blocks() const;
    // Block index of the text, or null past the last block.
    const uint8_t* data(unsigned index) const;

private:
    // Stores one line (a CR already at its end when it has one); throws, leaving the writer
    // unchanged, when it does not fit in a page.
    void append(std::string& line);

    std::vector<std::unique_ptr<uint8_t[]>> _pages;
    unsigned _used;
    std::unique_ptr<uint8_t[]> _current;
};

} // namespace Pascal

#endif
