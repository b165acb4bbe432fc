#ifndef PELLIX_CONVERT_CONVERTERS_H
#define PELLIX_CONVERT_CONVERTERS_H

#include "Convert/Converter.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Convert {

// Every conversion there is, asked in turn for a file. A new one (AppleWorks documents,
// assembler sources, Print Shop graphics) is one more Converter added in the constructor.
class Converters {
public:
    struct Settings {
        // Pictures in black and white, as a monochrome monitor shows them.
        bool monochrome = false;
    };

    explicit Converters(Settings settings);
    ~Converters();

    // The converter for a file of these types and this length, or null.
    const Converter* find(unsigned fileType, unsigned auxType, uint64_t size) const;

private:
    std::vector<std::unique_ptr<Converter>> _converters;
};

} // namespace Convert

#endif
