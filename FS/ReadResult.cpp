#include "FS/ReadResult.h"

#include <algorithm>

namespace FS {

namespace {

// The largest read libfuse 2 sends is 128 KiB; longer runs of zeros take several pieces.
constexpr size_t kZerosSize = 128 * 1024;
const uint8_t kZeros[kZerosSize] = {};

} // namespace

void ReadResult::clear() {
    _pieces.clear();
    _size = 0;
}

uint8_t* ReadResult::scratch(size_t n) {
    // Grown, never shrunk: the same result serves request after request without allocating.
    if (_scratch.size() < n)
        _scratch.resize(n);
    return _scratch.data();
}

void ReadResult::add(const void* data, size_t n) {
    if (n == 0)
        return;
    auto* at = static_cast<uint8_t*>(const_cast<void*>(data));
    if (!_pieces.empty()) {
        iovec& last = _pieces.back();
        if (static_cast<uint8_t*>(last.iov_base) + last.iov_len == at) {
            last.iov_len += n;
            _size += n;
            return;
        }
    }
    _pieces.push_back({at, n});
    _size += n;
}

void ReadResult::addZeros(size_t n) {
    while (n > 0) {
        const size_t piece = std::min(n, kZerosSize);
        // Never joined with what comes before: the zeros are not part of any other piece.
        _pieces.push_back({const_cast<uint8_t*>(kZeros), piece});
        _size += piece;
        n -= piece;
    }
}

std::string ReadResult::bytes() const {
    std::string out;
    out.reserve(_size);
    for (const iovec& piece : _pieces)
        out.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
    return out;
}

} // namespace FS
