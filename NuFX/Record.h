#ifndef PELLIX_NUFX_RECORD_H
#define PELLIX_NUFX_RECORD_H

#include "NuFX/Thread.h"

#include <cstdint>
#include <string>
#include <vector>

namespace NuFX {

// One decoded record header with its threads: a file or a disk image.
class Record {
public:
    uint32_t index() const { return _index; }
    unsigned version() const { return _version; }
    unsigned threadCount() const { return static_cast<unsigned>(_threads.size()); }
    // Null when the position is out of range.
    const Thread* threadAt(unsigned position) const;
    const Thread* threadWithIndex(uint32_t index) const;

    // From the filename thread when there is one, else from the old header field.
    const std::string& filename() const { return _filename; }
    uint16_t fileSystem() const { return _fileSystem; }
    uint32_t fileType() const { return _fileType; }
    uint32_t extraType() const { return _extraType; }
    uint16_t storageType() const { return _storageType; }

    // The size a thread has once expanded. A disk image is sized by the record (block size
    // times block count), not by the thread, whose own length some archivers leave at 0.
    uint64_t uncompressedSize(const Thread& thread) const;

private:
    friend class Archive;

    uint32_t _index = 0;
    unsigned _version = 0;
    uint16_t _fileSystem = 0;
    uint32_t _fileType = 0;
    uint32_t _extraType = 0;
    uint16_t _storageType = 0;
    std::string _filename;
    std::vector<Thread> _threads;
};

} // namespace NuFX

#endif
