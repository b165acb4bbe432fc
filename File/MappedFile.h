#ifndef PELLIX_FILE_MAPPEDFILE_H
#define PELLIX_FILE_MAPPEDFILE_H

#include "File/File.h"

#include <cstddef>
#include <memory>
#include <new>

// Owner of one shared mapping of a whole file; every file-based image lives in one. The file may
// shrink while it is mapped, so its bytes are read and written through MappedMemory (as read()
// and write() do), never by loads and stores of their own. A file mapped for writing has the
// blocks its owner will store into reserved on its disk first (reserve()), so that a store
// never meets a disk without room.
class MappedFile {
public:
    MappedFile();
    MappedFile(MappedFile& other);
    MappedFile(const File& file, File::FileFlags flags, size_t size);
    MappedFile(const char* path, File::FileFlags flags);
    MappedFile(const char* path, File::FileFlags flags, const std::nothrow_t&);
    ~MappedFile();

    MappedFile& operator=(const MappedFile&) = delete;

    void init(const File& file, bool readOnly, size_t size);
    void close();
    void sync();
    void adopt(MappedFile& other);
    void swap(MappedFile& other);

    void* address() const { return _address; }
    size_t length() const { return _length; }
    bool readOnly() const { return _readOnly; }
    bool isValid() const;

    // `length` bytes at `offset` of the mapping; EIO when the file no longer holds them, and an
    // exception without errno when they lie past the mapping's end.
    void read(size_t offset, void* buffer, size_t length) const;
    // The same for a probe, which takes a file it cannot read whole for one of another kind:
    // false, and the buffer in an unknown state, where read throws.
    bool read(size_t offset, void* buffer, size_t length, const std::nothrow_t&) const noexcept;
    void write(size_t offset, const void* buffer, size_t length);
    // Room on the file's disk for the first `length` bytes (at most the mapping's): a sparse
    // file's holes get their blocks only when first stored into, and a store that finds the
    // disk full raises SIGBUS. The errno of the refusal when the disk has no room.
    void reserve(size_t length);

    // Creates or truncates the file to exactly size zero bytes, mapped read-write, its room
    // reserved.
    static std::unique_ptr<MappedFile> Create(const char* path, size_t size);

    // Memory of the process's own, zeroed and read-write, that no file backs: whatever ends the
    // process, nothing of it is left anywhere. Pages cost memory only once written, unless
    // populate asks for all of them at once (cheaper than a fault per page for memory that will
    // be filled whole).
    static std::unique_ptr<MappedFile> CreateAnonymous(size_t size, bool populate = false);
    // Gives back the pages past size (rounded up to a page); the length becomes size.
    void shrink(size_t size);
    // Takes write permission away for good: later stores fault rather than change the image.
    void protect();

private:
    void* _address;
    size_t _length;
    bool _readOnly;
    // A descriptor of the file kept for reserve(), for a mapping that can be written; -1 else.
    int _fd;
};

#endif
