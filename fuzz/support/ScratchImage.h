#ifndef PELLIX_FUZZ_SCRATCHIMAGE_H
#define PELLIX_FUZZ_SCRATCHIMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// The file that holds the current input of one fuzzing process, for code that opens images by
// path. It lives in memory-backed storage where there is some and is removed when the process
// ends normally.
class ScratchImage {
public:
    // extension is appended to the file's name, for code that looks at it.
    explicit ScratchImage(const char* extension);
    ~ScratchImage();
    ScratchImage(const ScratchImage&) = delete;
    ScratchImage& operator=(const ScratchImage&) = delete;

    // Replaces the contents with data, followed by zeros up to a multiple of granule bytes.
    void write(const uint8_t* data, size_t size, size_t granule = 1);

    const char* path() const { return _path.c_str(); }

private:
    std::string _path;
};

} // namespace fuzz

#endif
