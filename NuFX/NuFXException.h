#ifndef PELLIX_NUFX_NUFXEXCEPTION_H
#define PELLIX_NUFX_NUFXEXCEPTION_H

#include "NuFX/Error.h"
#include "Pellix/Exception.h"

// A failure of the archive reader: the code is one of NuFX::Error, explained by errorString().
class NuFXException : public Pellix::Exception {
public:
    NuFXException(const char* message, NuFX::Error error) : Pellix::Exception(message, error) {}
    const char* errorString() const override;
};

#endif
