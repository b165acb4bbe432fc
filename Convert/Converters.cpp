#include "Convert/Converters.h"

#include "Convert/ApplesoftLister.h"
#include "Convert/DoubleHiResPicture.h"
#include "Convert/HiResPicture.h"
#include "Convert/IntegerLister.h"
#include "Convert/SuperHiResPicture.h"
#include "Convert/TextDecoder.h"

namespace Convert {

Converters::Converters(Settings settings) {
    _converters.push_back(std::make_unique<ApplesoftLister>());
    _converters.push_back(std::make_unique<IntegerLister>());
    _converters.push_back(std::make_unique<TextDecoder>());
    _converters.push_back(std::make_unique<HiResPicture>(settings.monochrome));
    _converters.push_back(std::make_unique<DoubleHiResPicture>(settings.monochrome));
    _converters.push_back(std::make_unique<SuperHiResPicture>(false));
    _converters.push_back(std::make_unique<SuperHiResPicture>(true));
}

Converters::~Converters() = default;

const Converter* Converters::find(unsigned fileType, unsigned auxType, uint64_t size) const {
    for (const auto& converter : _converters)
        if (converter->takes(fileType, auxType, size))
            return converter.get();
    return nullptr;
}

} // namespace Convert
