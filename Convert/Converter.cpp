#include "Convert/Converter.h"

namespace Convert {

Converter::~Converter() = default;

} // namespace Convert
