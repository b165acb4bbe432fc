#ifndef PELLIX_FILE_FILE_H
#define PELLIX_FILE_FILE_H

#include <new>

// Owner of one POSIX descriptor; closing happens in the destructor.
class File {
public:
    enum FileFlags { ReadOnly = 1, ReadWrite = 2 };

    File();
    explicit File(int fd);
    File(File& other);
    File(const char* path, int oflag);
    File(const char* path, int oflag, unsigned short mode);
    File(const char* path, FileFlags flags);
    File(const char* path, int oflag, const std::nothrow_t&);
    File(const char* path, int oflag, unsigned short mode, const std::nothrow_t&);
    File(const char* path, FileFlags flags, const std::nothrow_t&);
    ~File();

    File& operator=(const File&) = delete;

    void close();
    int release();
    void adopt(File& other);
    void adopt(int fd);
    void swap(File& other);

    int fd() const { return _fd; }
    bool isValid() const { return _fd >= 0; }

    // Opens /dev/null on any of the descriptors 0, 1 and 2 that is closed. Detaching a daemon
    // points those three at /dev/null, so a descriptor kept for the process's life must never
    // land on one of them.
    static void EnsureStandardDescriptors();

private:
    int _fd;
};

#endif
