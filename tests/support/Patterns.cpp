/*
 * Fills buffers with a repeatable sequence computed from position, 512-byte block and seed.
 */
#include "support/Patterns.h"

namespace testsupport {

std::vector<uint8_t> pattern(size_t size, unsigned seed) {
    std::vector<uint8_t> v(size);
    // The remainder is 0 to 250, so the byte is 1 to 251.
    for (size_t i = 0; i < size; ++i)
        v[i] = static_cast<uint8_t>(1 + (i * 7 + i / 512 * 13 + uint64_t{seed} * 31) % 251);
    return v;
}

std::string patternString(size_t size, unsigned seed) {
    const std::vector<uint8_t> v = pattern(size, seed);
    return std::string(v.begin(), v.end());
}

} // namespace testsupport
