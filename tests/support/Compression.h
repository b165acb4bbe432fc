#ifndef PELLIX_TESTS_COMPRESSION_H
#define PELLIX_TESTS_COMPRESSION_H

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// `data` as one gzip member, made by zlib at `level`, with `storedName` as the header's file
// name when it is not empty. A zlib failure fails the test and gives an empty result.
std::string gzipOf(const std::string& data, int level = 6, const std::string& storedName = "");
std::vector<uint8_t> gzipOf(const std::vector<uint8_t>& data, int level = 6,
                            const std::string& storedName = "");

} // namespace testsupport

#endif
