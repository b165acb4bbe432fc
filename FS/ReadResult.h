#ifndef PELLIX_FS_READRESULT_H
#define PELLIX_FS_READRESULT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/uio.h>
#include <vector>

namespace FS {

// What one read produced: pieces of memory in file order, handed to the kernel as they are. A
// piece points into memory that stays valid until the result is cleared: the result's own scratch
// buffer, a shared block of zeros, or the image itself where the device holds its blocks in memory
// (the kernel copies them once, and a page the image file no longer holds makes that copy fail
// inside the kernel rather than fault in the daemon). One result serves one thread.
class ReadResult {
public:
    ReadResult() = default;
    ReadResult(const ReadResult&) = delete;
    ReadResult& operator=(const ReadResult&) = delete;

    void clear();

    // `n` bytes of scratch owned by the result, valid until clear(); their contents are
    // unspecified, so whoever asks must fill every byte it then adds. One call per read.
    uint8_t* scratch(size_t n);

    // Appends `n` bytes at `data`; joined with the piece before when they follow it in memory.
    void add(const void* data, size_t n);
    // Appends `n` zero bytes.
    void addZeros(size_t n);

    const std::vector<iovec>& pieces() const { return _pieces; }
    size_t size() const { return _size; }
    // The bytes of every piece in order (for tests and checks).
    std::string bytes() const;

private:
    std::vector<iovec> _pieces;
    std::vector<uint8_t> _scratch;
    size_t _size = 0;
};

} // namespace FS

#endif
