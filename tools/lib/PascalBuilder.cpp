/*
 * Collects file records in memory and turns them into the bytes of an Apple Pascal volume: a
 * directory at byte 1024 with 26-byte records, and each file as one contiguous block run. Adding
 * files only stores them; build() works out every position when it runs, so records and header
 * overrides can be changed until then. Each file starts where the previous run ended, which makes
 * the order of adding the order on disk. The text encoder and decoder work on plain strings and
 * keep no state, and addText() passes the encoder's result on as ordinary file bytes.
 */
#include "tools/lib/PascalBuilder.h"

#include <fstream>
#include <stdexcept>

namespace Tools {

namespace {

// Stores the low byte first. The checked at() makes a record that falls outside a very small image
// throw std::out_of_range instead of writing past the buffer.
void put16(std::vector<uint8_t>& image, size_t at, unsigned value) {
    image.at(at) = static_cast<uint8_t>(value & 0xFF);
    image.at(at + 1) = static_cast<uint8_t>((value >> 8) & 0xFF);
}

} // namespace

PascalBuilder::PascalBuilder(std::string volumeName, unsigned blocks)
    : _name(std::move(volumeName)), _blocks(blocks) {}

PascalBuilder& PascalBuilder::lastBoot(uint16_t packedDate) {
    _lastBoot = packedDate;
    return *this;
}

PascalBuilder::File& PascalBuilder::addFile(const std::string& name, unsigned kind,
                                            const std::string& bytes, uint16_t date) {
    File f;
    f.name = name;
    f.kind = kind;
    f.bytes = bytes;
    f.date = date;
    _files.push_back(f);
    return _files.back();
}

PascalBuilder::File& PascalBuilder::addText(const std::string& name, const std::string& text,
                                            uint16_t date) {
    return addFile(name, 3, EncodeText(text), date);
}

std::vector<uint8_t> PascalBuilder::build() const {
    std::vector<uint8_t> image(size_t(_blocks) * 512, 0);
    // This block number is exclusive: the directory fills blocks 2 to 5 by default. Forcing it
    // also moves the first file, since placement starts from the same value.
    unsigned dirEnd = headerLastBlock.value_or(6);
    size_t dir = 1024;

    // Header record.
    put16(image, dir + 0, 0);
    put16(image, dir + 2, dirEnd);
    image.at(dir + 4) = 0;
    image.at(dir + 6) = static_cast<uint8_t>(headerNameLength.value_or(_name.size()));
    for (size_t i = 0; i < _name.size() && i < 7; ++i)
        image.at(dir + 7 + i) = static_cast<uint8_t>(_name[i]);
    put16(image, dir + 14, headerVolumeBlocks.value_or(_blocks));
    put16(image, dir + 16, headerFileCount.value_or(static_cast<unsigned>(_files.size())));
    put16(image, dir + 20, _lastBoot);

    unsigned next = dirEnd;
    for (size_t k = 0; k < _files.size(); ++k) {
        const File& f = _files[k];
        // A forced first block replaces the running position, and gapBefore then has no effect.
        unsigned first = f.firstBlock.value_or(next + f.gapBefore);
        // Rounds up to whole blocks. A 700-byte file placed first gets blocks 6 and 7, so first is
        // 6, last is 8 (exclusive) and lastByte is 188.
        unsigned used = static_cast<unsigned>((f.bytes.size() + 511) / 512);
        unsigned last = f.lastBlock.value_or(first + used);
        // A last block that is exactly full is stored as 512, not as the remainder 0; only an
        // empty file gets 0.
        unsigned lastByte = f.lastByte.value_or(f.bytes.empty()             ? 0
                                                : f.bytes.size() % 512 == 0 ? 512
                                                                            : f.bytes.size() % 512);
        // Record 0 is the header, so file k uses record k + 1.
        size_t at = dir + 26 * (k + 1);
        put16(image, at + 0, first);
        put16(image, at + 2, last);
        image.at(at + 4) = static_cast<uint8_t>(f.kind);
        image.at(at + 5) = static_cast<uint8_t>(f.status);
        image.at(at + 6) = static_cast<uint8_t>(f.nameLength.value_or(f.name.size()));
        for (size_t i = 0; i < f.name.size() && i < 15; ++i)
            image.at(at + 7 + i) = static_cast<uint8_t>(f.name[i]);
        put16(image, at + 22, lastByte);
        put16(image, at + 24, f.date);
        // Contents, as far as the image holds them (damaged runs may point anywhere).
        for (size_t i = 0; i < f.bytes.size(); ++i) {
            size_t p = size_t(first) * 512 + i;
            if (p < image.size())
                image[p] = static_cast<uint8_t>(f.bytes[i]);
        }
        // A forced lastBlock therefore also shifts the files after it, unless they set their own
        // firstBlock.
        next = last;
    }
    // Done last so that a poke wins over any header or record byte written above.
    for (const auto& [offset, value] : pokes)
        image.at(dir + offset) = value;
    return image;
}

void PascalBuilder::write(const std::string& path) const {
    std::vector<uint8_t> image = build();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    if (!out)
        throw std::runtime_error("PascalBuilder: cannot write " + path);
}

std::string PascalBuilder::EncodeText(const std::string& text) {
    // The leading zero page is present even for empty text, which encodes to just these 1024
    // bytes.
    std::string out(1024, '\0');
    std::string page;
    // Pads the page with zeros to its full size, which keeps the output a multiple of 1024 bytes.
    auto flush = [&] {
        page.resize(1024, '\0');
        out += page;
        page.clear();
    };
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // Text without a final newline still gets a CR on its last line, and a final newline adds
        // no extra empty line.
        pos = nl == std::string::npos ? text.size() : nl + 1;
        std::string encoded;
        size_t run = 0;
        while (run < line.size() && line[run] == ' ')
            ++run;
        if (run >= 3) {
            // The count byte is 32 + k, so 223 is the longest run that fits (255). Spaces beyond
            // it stay in the line as plain characters. Four spaces and "x" become DLE, 36, "x",
            // CR.
            size_t k = run > 223 ? 223 : run;
            encoded += '\x10';
            encoded += static_cast<char>(32 + k);
            encoded += line.substr(k);
        } else {
            encoded = line;
        }
        encoded += '\r';
        if (encoded.size() > 1024)
            throw std::runtime_error("PascalBuilder: line too long for a page");
        // A line never spans two pages: if it does not fit whole, the current page is padded and
        // the line opens the next one.
        if (page.size() + encoded.size() > 1024)
            flush();
        page += encoded;
    }
    if (!page.empty())
        flush();
    return out;
}

std::string PascalBuilder::DecodeText(const std::string& raw) {
    std::string out;
    bool dle = false;
    for (size_t i = 1024; i < raw.size(); ++i) {
        if (i % 1024 == 0)
            dle = false; // no run carries into the next page
        unsigned char c = static_cast<unsigned char>(raw[i]);
        // Padding is dropped before the DLE state is looked at, so a zero does not count as a run
        // length.
        if (c == 0)
            continue;
        if (dle) {
            dle = false;
            // A count of 32 or less yields no spaces, which also keeps the subtraction from going
            // negative.
            if (c > 32)
                out.append(c - 32, ' ');
        } else if (c == 16) {
            dle = true;
        } else {
            out += c == 13 ? '\n' : static_cast<char>(c);
        }
    }
    return out;
}

} // namespace Tools
