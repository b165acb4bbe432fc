/*
 * Finds the text for the exception's code through NuFX::ErrorText.
 */
#include "NuFX/NuFXException.h"

const char* NuFXException::errorString() const {
    return NuFX::ErrorText(error());
}
