#ifndef PELLIX_CONVERT_INTEGERLISTER_H
#define PELLIX_CONVERT_INTEGERLISTER_H

#include "Convert/Converter.h"

namespace Convert {

// An Integer BASIC program (ProDOS $FA, DOS I) as Integer BASIC's LIST prints it: each line's
// number right-aligned in five columns, then its tokens spelled out and spaced as LIST spaces
// them, one line per LF (LIST's wraps at the 40-column screen's columns 33 and 38 are left out).
// Each line is its length byte, its number and its tokens up to the end-of-line token $01. The
// listing ends at the first bytes that are not such a line (some programs carry machine code
// after their lines); a file whose first line is not one fails to convert, as does a number
// cut by its line's end.
class IntegerLister : public Converter {
public:
    const char* extension() const override { return "int"; }
    const char* mimeType() const override { return "text/plain; charset=utf-8"; }
    const char* description() const override { return "Integer BASIC program"; }
    bool takes(unsigned fileType, unsigned auxType, uint64_t size) const override;
    std::string convert(std::string_view bytes) const override;
};

} // namespace Convert

#endif
