#ifndef PELLIX_TESTS_FSPROBE_H
#define PELLIX_TESTS_FSPROBE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// One answer of getxattr or listxattr: the length the call returned (-1 on failure), the errno
// of a failure (0 otherwise), and the bytes (empty when only the length was asked for).
struct XattrAnswer {
    ssize_t length = -1;
    int error = 0;
    std::string value;
};

XattrAnswer getXattr(const std::string& path, const std::string& name, size_t size);
XattrAnswer listXattr(const std::string& path, size_t size);
// The names of a listxattr value, in order.
std::vector<std::string> xattrNames(const std::string& list);

struct DirEntry {
    std::string name;
    uint64_t inode = 0;
    int64_t nextOffset = 0;
    unsigned char type = 0;
};

// Every entry of a directory, read with getdents64 through a buffer of `bufferSize` bytes per
// call, starting at `offset` (a next offset an earlier listing gave); errno in `error`.
std::vector<DirEntry> readDirectory(const std::string& path, size_t bufferSize, int* error,
                                    int64_t offset = 0);

// The names of `entries`, in order ("." and ".." too, where they were listed).
std::vector<std::string> entryNames(const std::vector<DirEntry>& entries);

// The names a listing of the directory `dir` shows besides "." and "..", in the order they are
// served. A listing that fails fails the test, unless `error` is given: then it gets the errno
// (0 when the listing worked) and the caller decides.
std::vector<std::string> listedNames(const std::string& dir, int* error = nullptr);

// Up to `size` bytes from `offset` with pread (O_DIRECT when `direct`), errno in `error`.
std::string readAt(const std::string& path, uint64_t offset, size_t size, int* error,
                   bool direct = false);

// The errno that opening `path` with `flags` fails with, 0 when it opens.
int openError(const std::string& path, int flags);

} // namespace testsupport

#endif
