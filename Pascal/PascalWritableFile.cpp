#include "Pascal/PascalWritableFile.h"

#include "FS/ReadResult.h"
#include "Pascal/PascalWritableVolume.h"

namespace Pascal {

PascalWritableFile::PascalWritableFile(PascalWritableVolume& volume, FS::NodeId id)
    : _volume(volume), _id(id) {}

PascalWritableFile::~PascalWritableFile() {
    _volume.closed(_id);
}

uint64_t PascalWritableFile::size() const {
    return _volume.size(_id);
}

void PascalWritableFile::read(uint64_t offset, size_t size, FS::ReadResult& result) {
    result.clear();
    if (size == 0)
        return;
    // Only what the file holds is asked of the scratch buffer, never the whole request.
    const uint64_t length = _volume.size(_id);
    if (offset >= length)
        return;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(size, length - offset));
    uint8_t* buffer = result.scratch(count);
    const size_t n = _volume.read(_id, offset, buffer, count);
    if (n > 0)
        result.add(buffer, n);
}

size_t PascalWritableFile::write(uint64_t offset, const void* data, size_t size) {
    if (size == 0)
        return 0;
    return _volume.write(_id, offset, data, size);
}

void PascalWritableFile::sync() {
    _volume.sync();
}

} // namespace Pascal
