#ifndef PELLIX_DEVICE_FILESIGNATURE_H
#define PELLIX_DEVICE_FILESIGNATURE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace Device {

// Kinds of file a user may hand a daemon that no container here opens.
enum class FileKind {
    Unknown,
    Empty,
    Gzip,
    Zip,
    Bzip2,
    WOZ1,
    WOZ2,
    Nibble,   // .nib: 6656 bytes per track
    Nibble62, // .nb2: 6384 bytes per track
    Sector13, // .d13: 13-sector tracks of 256-byte sectors
};

struct FileIdentity {
    FileKind kind = FileKind::Unknown;
    uint64_t size = 0;
    // A 13-sector image whose VTOC is there: a DOS 3.2 disk.
    bool dos32 = false;
    // For a gzip file: what its data is (from its first 64 KiB and the length in its trailer),
    // and the file name it stores, if any (printable ASCII).
    FileKind inner = FileKind::Unknown;
    bool innerDos32 = false;
    uint64_t innerSize = 0;
    std::string innerName;
};

// What a file is, from its first bytes and its length: enough to name it in a refusal when no
// container opens it, or when what opened holds no volume (a nibble image is a whole number of
// blocks long, and so is one WOZ image).
class FileSignature {
public:
    // Never throws: a file that cannot be read is Unknown.
    static FileIdentity Identify(const char* path);
    // From the first bytes of a file (64 KiB are enough) and its whole length.
    static FileIdentity Identify(const unsigned char* head, size_t length, uint64_t size);

    // "a WOZ image", "a gzip file holding a nibble image (.nib)", ...; "" for Unknown.
    static std::string Describe(const FileIdentity& identity);
    static std::string Describe(FileKind kind, bool dos32 = false);
};

} // namespace Device

#endif
