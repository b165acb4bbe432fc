#ifndef PELLIX_TESTS_SHA256_H
#define PELLIX_TESTS_SHA256_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

// Incremental SHA-256, for comparing contents with the digests of the image manifest.
class Sha256 {
public:
    Sha256();
    void update(const void* data, size_t length);
    std::string hexDigest(); // finishes the hash

private:
    void block(const uint8_t* p);
    uint32_t _h[8];
    uint8_t _buffer[64];
    size_t _used;
    uint64_t _total;
};

std::string sha256Hex(const void* data, size_t length);
std::string sha256Hex(const std::string& data);

} // namespace testsupport

#endif
