#ifndef PELLIX_TESTS_PATTERNS_H
#define PELLIX_TESTS_PATTERNS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// File contents that show where a byte came from: they differ from block to block and, by
// `seed`, from file to file, and hold no zero byte, so a hole or a block read from the wrong
// place never passes for them.
std::vector<uint8_t> pattern(size_t size, unsigned seed = 1);
// The same bytes as a string.
std::string patternString(size_t size, unsigned seed = 1);

} // namespace testsupport

#endif
