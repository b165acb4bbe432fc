#ifndef PELLIX_FILE_MAPPEDFILE_H
#define PELLIX_FILE_MAPPEDFILE_H

#include "File/File.h"

#include <cstddef>
#include <memory>
#include <new>

// Owner of one shared mapping of a whole file; every file-based image lives in one.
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

    // Creates or truncates the file to exactly size zero bytes, mapped read-write.
    static std::unique_ptr<MappedFile> Create(const char* path, size_t size);

private:
    void* _address;
    size_t _length;
    bool _readOnly;
};

#endif
