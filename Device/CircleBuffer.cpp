/*
 * Throws the exception for indexing a ring of length zero.
 */
#include "Device/CircleBuffer.h"

#include "Pellix/Exception.h"

void CircleBuffer::empty() {
    throw Pellix::Exception("CircleBuffer::operator[]: Empty buffer.");
}
