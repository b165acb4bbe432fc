#ifndef PELLIX_CONVERT_TEXTDECODER_H
#define PELLIX_CONVERT_TEXTDECODER_H

#include "Convert/Converter.h"

namespace Convert {

// Apple II text (ProDOS $04, DOS T; a Pascal text file as its volume decodes it) as UTF-8 with
// LF line ends: high bits cleared, CR as LF, and every other control character but tab shown
// as its Unicode control picture (U+2400 to U+241F, DEL as U+2421), so that a terminal shows
// what the file holds rather than acting on it.
class TextDecoder : public Converter {
public:
    const char* extension() const override { return "txt"; }
    const char* mimeType() const override { return "text/plain; charset=utf-8"; }
    const char* description() const override { return "text"; }
    bool takes(unsigned fileType, unsigned auxType, uint64_t size) const override;
    std::string convert(std::string_view bytes) const override;

    // Appends the 7-bit character `c` as it is shown: printable as it is, LF and tab as they
    // are, any other control character as its picture.
    static void AppendVisible(std::string& out, unsigned char c);
};

} // namespace Convert

#endif
