#include "Pascal/TextWriter.h"

#include "Device/BlockDevice.h"
#include "Pascal/FileEntry.h"
#include "Pellix/Exception.h"

#include <cstring>
#include <string>

namespace Pascal {

namespace {

constexpr unsigned kBlock = Device::kBlockSize;

std::unique_ptr<uint8_t[]> zeroPage() {
    return std::make_unique<uint8_t[]>(TextWriter::kPageSize); // value-initialised: zeros
}

} // namespace

TextWriter::TextWriter() : _used(0), _current(zeroPage()) {
    _pages.push_back(zeroPage());
}

TextWriter::~TextWriter() = default;

// Null text counts as empty and gives a line of one carriage return.
void TextWriter::writeLine(const char* text) {
    writeLine(text, text ? static_cast<unsigned>(std::strlen(text)) : 0);
}

void TextWriter::writeLine(const char* text, unsigned length) {
    std::string line;
    if (text && length)
        line.assign(text, length);
    if (line.empty()) {
        line.push_back('\r');
    } else {
        if (line.back() == '\n')
            line.back() = '\r';
        else if (line.back() != '\r')
            line += '\r';
        FileEntry::Compress(line);
    }
    if (line.size() > kPageSize)
        throw Pellix::Exception("TextWriter::writeLine: String is too long.");
    append(line);
}

TextWriter::TextWriter(std::string_view text) : TextWriter() {
    const size_t bad = text.find_first_of(std::string_view("\0\r\x10", 3));
    if (bad != std::string_view::npos)
        throw Pellix::POSIXException("Pascal: a text file cannot hold the byte " +
                                         std::to_string(static_cast<unsigned char>(text[bad])) +
                                         " at " + std::to_string(bad),
                                     EINVAL);
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const bool ended = end != std::string_view::npos;
        std::string line(text.substr(at, ended ? end - at : std::string_view::npos));
        if (ended)
            line += '\r';
        FileEntry::Compress(line);
        if (line.size() > kPageSize)
            throw Pellix::POSIXException("Pascal: the line at " + std::to_string(at) +
                                             " is longer than a text page holds",
                                         EINVAL);
        append(line);
        at = ended ? end + 1 : text.size();
    }
}

void TextWriter::append(std::string& line) {
    // A line never spans two pages.
    if (_used + line.size() > kPageSize) {
        _pages.push_back(std::move(_current));
        _current = zeroPage();
        _used = 0;
    }
    std::memcpy(_current.get() + _used, line.data(), line.size());
    _used += static_cast<unsigned>(line.size());
}

unsigned TextWriter::blocks() const {
    // A header, one full page and 600 bytes make 2 * 2 + 2 = 6 blocks.
    unsigned tail = _used == 0 ? 0 : _used <= kBlock ? 1 : 2;
    return 2 * static_cast<unsigned>(_pages.size()) + tail;
}

const uint8_t* TextWriter::data(unsigned index) const {
    size_t page = index / 2;
    unsigned half = (index % 2) * kBlock;
    if (page < _pages.size())
        return _pages[page].get() + half;
    // An untouched second half is past the end, as in blocks().
    if (page == _pages.size() && half < _used)
        return _current.get() + half;
    return nullptr;
}

} // namespace Pascal
