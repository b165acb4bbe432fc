#ifndef PELLIX_DEVICE_SDKIMAGE_H
#define PELLIX_DEVICE_SDKIMAGE_H

#include "Device/BlockDevice.h"

#include <memory>
#include <new>

class MappedFile;

namespace Device {

// ShrinkIt disk archives. The archive is never read block by block: its first disk-image
// thread is extracted, once, into memory of the process's own (never a file), which then
// serves as a read-only ProDOS-order image. The size the archive claims is checked against
// what a disk can be and the memory available before anything is extracted. Of the archive,
// only the headers up to that thread and the thread's own data are read, through the mapping
// the file was opened and checked with, so that what is read is what was opened, and a large
// archive costs no more memory than the disk it holds and that disk's compressed data.
class SDKImage {
public:
    SDKImage() = delete;

    static bool Validate(MappedFile* file, const std::nothrow_t&);
    static bool Validate(MappedFile* file);
    // Opens and maps the file itself, once.
    static std::shared_ptr<BlockDevice> Open(const char* path);
    // A file already mapped (and checked) by the caller, or an expanded gzip file in memory; it
    // stays the caller's and is read only while Open runs. `name` says which file, in messages.
    static std::shared_ptr<BlockDevice> Open(MappedFile* file, const char* name);
};

} // namespace Device

#endif
