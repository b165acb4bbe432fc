/*
 * Maps the reader's error codes to fixed English texts, which are string literals that callers may
 * keep and must not free.
 */
#include "NuFX/Error.h"

namespace NuFX {

const char* ErrorText(int error) {
    switch (error) {
    case kErrNone:
        return "No error";
    case kErrInvalidArgument:
        return "Invalid argument";
    case kErrFileOpen:
        return "Unable to open the archive";
    case kErrFileRead:
        return "Unable to read the archive";
    case kErrFileWrite:
        return "Unable to write the extracted data";
    case kErrNotNuFX:
        return "Not a NuFX archive";
    case kErrBadMasterHeaderCRC:
        return "Bad master header CRC";
    case kErrBadRecordHeader:
        return "Invalid record header";
    case kErrBadRecordHeaderCRC:
        return "Bad record header CRC";
    case kErrBadThreadHeader:
        return "Invalid thread header";
    case kErrTruncated:
        return "Archive is truncated: data runs past the end of the file";
    case kErrRecordNotFound:
        return "Record not found";
    case kErrThreadNotFound:
        return "Thread not found";
    case kErrUnsupportedFormat:
        return "Unsupported thread format";
    case kErrBadData:
        return "Compressed data is damaged";
    case kErrBadThreadCRC:
        return "Bad thread CRC";
    // Unlike the thread CRC, this one is stored within the compressed data: by LZW version 1, or
    // in the stand-alone header of squeezed data.
    case kErrBadDataCRC:
        return "Bad checksum in the compressed data";
    // A memory Sink without room for a write reports this too, as does LZW data that goes on well
    // past its last chunk.
    case kErrSizeMismatch:
        return "Uncompressed size differs from what the record says";
    case kErrOutOfMemory:
        return "Out of memory";
    case kErrTooLarge:
        return "The archive gives a size larger than the reader takes";
    }
    // Reached by any int without a case above, so a code added to the enum needs its own case.
    return "Unknown NuFX error";
}

} // namespace NuFX
