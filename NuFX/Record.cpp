#include "NuFX/Record.h"

namespace NuFX {

const Thread* Record::threadAt(unsigned position) const {
    return position < _threads.size() ? &_threads[position] : nullptr;
}

const Thread* Record::threadWithIndex(uint32_t index) const {
    for (const Thread& t : _threads)
        if (t.index == index)
            return &t;
    return nullptr;
}

uint64_t Record::uncompressedSize(const Thread& thread) const {
    if (thread.id() != kThreadIDDiskImage)
        return thread.threadEOF;
    // The storage type holds the block size; a small value is a ProDOS storage type that an
    // archiver left in place, and the blocks are then ProDOS blocks.
    uint64_t blockSize = _storageType > 13 ? _storageType : 512;
    uint64_t size = blockSize * _extraType;
    return size != 0 ? size : thread.threadEOF;
}

} // namespace NuFX
