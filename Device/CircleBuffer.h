#ifndef PELLIX_DEVICE_CIRCLEBUFFER_H
#define PELLIX_DEVICE_CIRCLEBUFFER_H

// A buffer seen as a ring: a nibble track has no fixed start, so a field that runs off the end
// continues at the beginning. Index i reaches the byte at i modulo the length.
class CircleBuffer {
public:
    CircleBuffer(void* address, unsigned int length)
        : _address(static_cast<unsigned char*>(address)), _length(length) {}

    unsigned char& operator[](unsigned int i) {
        if (i < _length)
            return _address[i];
        if (_length == 0)
            empty();
        return _address[i % _length];
    }

    unsigned int length() const { return _length; }

private:
    // An empty ring has no byte to hand out; throws.
    [[noreturn]] static void empty();

    unsigned char* _address;
    unsigned int _length;
};

#endif
