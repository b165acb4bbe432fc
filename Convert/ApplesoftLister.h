#ifndef PELLIX_CONVERT_APPLESOFTLISTER_H
#define PELLIX_CONVERT_APPLESOFTLISTER_H

#include "Convert/Converter.h"

namespace Convert {

// An Applesoft BASIC program (ProDOS $FC, DOS A) as the listing Applesoft's LIST prints: each
// line's number, a space, then its bytes, every token spelled out with a space before and after
// it, one line per LF. (LIST's wrap at the 40-column screen's column 33 is left out: a file has
// no screen.) Lines are taken as LIST takes them once the program is loaded, up to their zero
// bytes, until a link whose high byte is zero; a link that does not point past its own line
// is damage, and the conversion fails.
class ApplesoftLister : public Converter {
public:
    const char* extension() const override { return "bas"; }
    const char* mimeType() const override { return "text/plain; charset=utf-8"; }
    const char* description() const override { return "Applesoft BASIC program"; }
    bool takes(unsigned fileType, unsigned auxType, uint64_t size) const override;
    std::string convert(std::string_view bytes) const override;
};

} // namespace Convert

#endif
