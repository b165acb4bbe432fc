#include "ProDOS/ProDOSWritableFile.h"

#include "ProDOS/ProDOSWritableVolume.h"

namespace ProDOS {

ProDOSWritableFile::ProDOSWritableFile(ProDOSWritableVolume& volume, FS::NodeId id)
    : _volume(volume), _id(id) {}

ProDOSWritableFile::~ProDOSWritableFile() {
    // Closing the last handle on either fork releases a file that was unlinked while open.
    _volume.closed(_id);
}

uint64_t ProDOSWritableFile::size() const {
    return _volume.forkSize(_id);
}

void ProDOSWritableFile::read(uint64_t offset, size_t size, FS::ReadResult& result) {
    result.clear();
    if (size == 0)
        return;
    uint8_t* buffer = result.scratch(size);
    const size_t n = _volume.readFork(_id, offset, buffer, size);
    if (n > 0)
        result.add(buffer, n);
}

size_t ProDOSWritableFile::write(uint64_t offset, const void* data, size_t size) {
    if (size == 0)
        return 0;
    // All of it or an error: a short count would pass for success in the kernel's writeback.
    const size_t n = _volume.writeFork(_id, offset, data, size);
    if (!_touched.exchange(true))
        _volume.touch(_id);
    return n;
}

void ProDOSWritableFile::sync() {
    _volume.sync();
}

} // namespace ProDOS
