#include "NuFX/Sink.h"

#include <new>

namespace NuFX {

Error Sink::CreateForStream(FILE* stream, std::unique_ptr<Sink>& sink) {
    sink.reset();
    if (!stream)
        return kErrInvalidArgument;
    sink.reset(new (std::nothrow) Sink(stream));
    return sink ? kErrNone : kErrOutOfMemory;
}

} // namespace NuFX
