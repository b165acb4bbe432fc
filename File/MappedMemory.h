#ifndef PELLIX_FILE_MAPPEDMEMORY_H
#define PELLIX_FILE_MAPPEDMEMORY_H

#include <cstddef>

// Copies into and out of a shared mapping of a file. A page of such a mapping that the file no
// longer holds (it shrank after it was mapped: `truncate`, or `cp` of a new copy over it) or
// that the host cannot back (a sparse file on a full disk) raises SIGBUS on the first load or
// store, which would end the process. Here the fault ends only the copy that met it, with a
// `Pellix::POSIXException` carrying EIO; any other SIGBUS goes where it went before.
//
// Only these copies are guarded: a pointer into a mapping must not be read or written by any
// other code. (Handing it to the kernel, as in `write(2)`, is safe: the kernel answers EFAULT.)
class MappedMemory {
public:
    MappedMemory() = delete;

    // `operation` names the caller in the exception's message.
    static void Copy(void* to, const void* from, size_t length, const char* operation);
    // `count` (at most two) pieces of `length` bytes, from[i] to to[i], under one guard.
    static void CopyPieces(void* const to[], const void* const from[], unsigned count,
                           size_t length, const char* operation);
    static void Fill(void* to, unsigned char value, size_t length, const char* operation);

    // Installs the process's SIGBUS handler, once; the copies call it themselves.
    static void Install();
};

#endif
