#include "DOS/DOSWritableFile.h"

#include "DOS/DOSWritableVolume.h"

namespace DOS {

uint64_t DOSWritableFile::size() const {
    return _volume.size(_id);
}

void DOSWritableFile::read(uint64_t offset, size_t size, FS::ReadResult& result) {
    result.clear();
    if (size == 0)
        return;
    uint8_t* buffer = result.scratch(size);
    const size_t n = _volume.read(_id, offset, buffer, size);
    if (n > 0)
        result.add(buffer, n);
}

size_t DOSWritableFile::write(uint64_t offset, const void* data, size_t size) {
    return _volume.write(_id, offset, data, size);
}

void DOSWritableFile::sync() {
    _volume.sync();
}

} // namespace DOS
