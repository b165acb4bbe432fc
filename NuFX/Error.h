#ifndef PELLIX_NUFX_ERROR_H
#define PELLIX_NUFX_ERROR_H

namespace NuFX {

// What the archive reader reports: 0 is success, every failure has its own code and text.
enum Error : int {
    kErrNone = 0,
    kErrInvalidArgument,
    kErrFileOpen,
    kErrFileRead,
    kErrFileWrite,
    kErrNotNuFX,
    kErrBadMasterHeaderCRC,
    kErrBadRecordHeader,
    kErrBadRecordHeaderCRC,
    kErrBadThreadHeader,
    kErrTruncated,
    kErrRecordNotFound,
    kErrThreadNotFound,
    kErrUnsupportedFormat,
    kErrBadData,
    kErrBadThreadCRC,
    kErrBadDataCRC,
    kErrSizeMismatch,
    kErrOutOfMemory,
    // A size or count past what the reader takes (it says which, in errorDetail()).
    kErrTooLarge,
};

// The text that explains an error code; unknown codes get a text of their own too.
const char* ErrorText(int error);

} // namespace NuFX

#endif
