#ifndef PELLIX_NUFX_SINK_H
#define PELLIX_NUFX_SINK_H

#include "NuFX/Error.h"

#include <cstdio>
#include <memory>

namespace NuFX {

// Where an extracted thread goes: a stdio stream the caller opened and will close. Data
// arrive expanded and unconverted, byte for byte as they were archived.
class Sink {
public:
    static Error CreateForStream(FILE* stream, std::unique_ptr<Sink>& sink);

    FILE* stream() const { return _stream; }

private:
    explicit Sink(FILE* stream) : _stream(stream) {}

    FILE* _stream;
};

} // namespace NuFX

#endif
