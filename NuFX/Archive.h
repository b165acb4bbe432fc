#ifndef PELLIX_NUFX_ARCHIVE_H
#define PELLIX_NUFX_ARCHIVE_H

#include "NuFX/Error.h"
#include "NuFX/Record.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class MappedFile;

namespace NuFX {

class Sink;
class ThreadWriter;

// A NuFX (ShrinkIt) archive opened read-only, bare or behind a Binary II header. The master
// header is checked on opening; records are read, and their header CRCs checked, as far as
// they are asked for, so a damaged record does not hide the ones before it.
//
// The archive is read in place, through a mapping of the file, and only in the parts asked
// for: the master header, the record headers, filename threads, and the data of the threads
// extracted. The file may shrink or fail under the reader: every byte is copied out of the
// mapping under guard, and what the file no longer holds is a read error, never a crash and
// never data. Every size the archive gives is checked against the file before it is used.
class Archive {
public:
    // Thread headers one record may have: real archives have a handful, and a record's header
    // is held whole in memory while it is read.
    static constexpr uint32_t kMaxThreads = 4096;
    // The longest filename thread read: the header's own name field has 16 bits of length.
    static constexpr uint32_t kMaxFilename = 65535;

    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // A file by its path, opened once (never waited on; only a regular file is an archive)
    // and mapped for as long as the archive is open. On failure, `detail`, when given, says
    // more than the code.
    static Error OpenReadOnly(const char* path, std::unique_ptr<Archive>& archive,
                              std::string* detail = nullptr);
    // A file the caller has mapped (or memory of its own), read through that mapping, which
    // must stay while the archive is open.
    static Error Open(const MappedFile& file, std::unique_ptr<Archive>& archive,
                      std::string* detail = nullptr);

    // The number of records the master header announces.
    Error recordCount(uint32_t& count) const;
    Error recordIndexAt(uint32_t position, uint32_t& index);
    // The record stays valid while the archive is open. Every record up to it is kept.
    Error record(uint32_t index, const Record*& record);
    // The first thread of the given identity in archive order. The records before it are read
    // and let go: an archive may hold many, and only the one found stays valid, while the
    // archive is open. kErrThreadNotFound when no record has one.
    Error findThread(uint32_t threadID, const Record*& record, const Thread*& thread);

    // Writes the thread's data expanded and unconverted; every CRC the archive holds for it
    // is verified, and the size must be exactly what the record says. A size past the sink's
    // capacity is refused before anything is written. Stored data are read in pieces when
    // they are stored as they are, and held in memory whole otherwise, after a check that
    // they are no more than any compressor would make of the expanded size.
    Error extractThread(uint32_t threadIndex, Sink& sink);
    // What extractThread checks before it reads any data: a format it expands, and stored data
    // within StoredLimit. Lets a caller refuse before it makes room for the expanded data.
    Error checkThread(const Record& record, const Thread& thread);
    Error extractThread(const Record& record, const Thread& thread, Sink& sink);

    // The last failure in words (which record or thread, where in the file, the sizes
    // involved); empty when nothing failed or the code says it all.
    const std::string& errorDetail() const { return _detail; }

    // Where the archive proper starts in the file: 0, or 128 behind a Binary II header.
    size_t archiveOffset() const { return _base; }
    unsigned masterVersion() const { return _masterVersion; }
    // The most a thread expanding to `expanded` bytes may store, compressed: twice as much,
    // and 64 KiB more. No compressor makes more of its input (an archiver stores data as they
    // are where compression does not pay), and every stored byte of a compressed thread is
    // held in memory while it expands.
    static uint64_t StoredLimit(uint64_t expanded);

private:
    Archive();

    static Error Start(std::unique_ptr<Archive> a, std::unique_ptr<Archive>& archive,
                       std::string* detail);
    Error readMasterHeader();
    Error readRecordsThrough(uint32_t position);
    // The record at offset, with threads numbered from firstThread; next is where the one
    // after it starts. position counts from 0, for the messages.
    Error readRecord(uint32_t position, uint64_t offset, uint32_t firstThread, Record& record,
                     uint64_t& next);
    Error readData(uint64_t offset, void* buffer, size_t length);
    Error fail(Error error, const char* format, ...) __attribute__((format(printf, 3, 4)));
    Error expand(const Record& record, const Thread& thread, Sink& sink);
    Error extractStored(const Record& record, const Thread& thread, uint64_t size,
                        ThreadWriter& out);

    // Set only when the archive opened the file itself.
    std::unique_ptr<MappedFile> _mapping;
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
    std::string _recordDetail;
    // The records findThread found, each kept for as long as the archive.
    std::vector<std::unique_ptr<Record>> _found;
    std::string _detail;
};

} // namespace NuFX

#endif
