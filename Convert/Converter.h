#ifndef PELLIX_CONVERT_CONVERTER_H
#define PELLIX_CONVERT_CONVERTER_H

#include <cstdint>
#include <string>
#include <string_view>

namespace Convert {

// One conversion of an Apple II file into what a modern tool reads: a BASIC program into its
// listing, a picture into a PNG. A converter knows nothing of volumes: it is asked whether it
// takes a file of some ProDOS types and length (a DOS or Pascal file's as ProDOS tools give
// them), and then handed the file's bytes.
class Converter {
public:
    virtual ~Converter();

    // What the converted file's name ends with, after a dot ("bas", "png").
    virtual const char* extension() const = 0;
    // The media type of the converted bytes ("text/plain; charset=utf-8").
    virtual const char* mimeType() const = 0;
    // What it converts, for people ("Applesoft BASIC program").
    virtual const char* description() const = 0;
    // Whether a file of these types and this length is one this converter is for. It decides
    // the file's shown name, so it looks at nothing else; a file taken whose contents then
    // prove wrong fails in convert().
    virtual bool takes(unsigned fileType, unsigned auxType, uint64_t size) const = 0;
    // The converted bytes. Contents that are not what the type says (a line link that points
    // backwards, a truncated picture) throw a Pellix::POSIXException (EINVAL) whose message
    // says what is wrong.
    virtual std::string convert(std::string_view bytes) const = 0;
};

} // namespace Convert

#endif
