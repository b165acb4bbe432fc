#ifndef PELLIX_NUFX_ARCHIVE_H
#define PELLIX_NUFX_ARCHIVE_H

#include "NuFX/Error.h"
#include "NuFX/Record.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace NuFX {

class Sink;

// A NuFX (ShrinkIt) archive opened read-only, bare or behind a Binary II header. The master
// header is checked on opening; records are read, and their header CRCs checked, as far as
// they are asked for, so a damaged record does not hide the ones before it.
class Archive {
public:
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    static Error OpenReadOnly(const char* path, std::unique_ptr<Archive>& archive);
    // An archive already in memory, which must stay there, unchanged, while the archive is open.
    static Error OpenMemory(const void* data, size_t size, std::unique_ptr<Archive>& archive);

    // The number of records the master header announces.
    Error recordCount(uint32_t& count) const;
    Error recordIndexAt(uint32_t position, uint32_t& index);
    // The record stays valid while the archive is open.
    Error record(uint32_t index, const Record*& record);
    // Writes the thread's data expanded and unconverted; every CRC the archive holds for it
    // is verified, and the size must be exactly what the record says. A size past the sink's
    // capacity is refused before anything is written.
    Error extractThread(uint32_t threadIndex, Sink& sink);

    // Where the archive proper starts in the file: 0, or 128 behind a Binary II header.
    size_t archiveOffset() const { return _base; }
    unsigned masterVersion() const { return _masterVersion; }

private:
    Archive();

    Error readMasterHeader();
    Error readRecordsThrough(uint32_t position);
    Error readRecord(Record& record, uint64_t& next);
    Error setFilename(Record& record, const uint8_t* header, unsigned headerLength,
                      unsigned oldNameLength);

    // The whole file, read in when it opens: a mapping of it would end the process should the
    // file shrink while it is read, and every part of it is read at least once anyway.
    std::vector<uint8_t> _bytes;
    const uint8_t* _data = nullptr;
    size_t _length = 0;
    size_t _base = 0;
    unsigned _masterVersion = 0;
    uint32_t _recordCount = 0;
    // Records read so far, in archive order, and where the next one starts.
    std::vector<std::unique_ptr<Record>> _records;
    uint64_t _nextRecord = 0;
    uint32_t _nextThreadIndex = 1;
    // A record that failed to read stays failed.
    Error _recordError = kErrNone;
};

} // namespace NuFX

#endif
