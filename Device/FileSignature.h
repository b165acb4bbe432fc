#ifndef PELLIX_DEVICE_FILESIGNATURE_H
#define PELLIX_DEVICE_FILESIGNATURE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace Device {

// Kinds of file a user may hand a daemon: the containers whose header no other file carries by
// chance, and the kinds that no container here opens.
enum class FileKind {
    Unknown,
    Empty,
    TwoIMG,
    DiskCopy42, // a header whose sizes add up to the file's length exactly
    NuFX,       // a ShrinkIt archive, bare or inside Binary II
    BinaryII,   // a Binary II file holding no ShrinkIt archive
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

    // The container a file of this kind is, whatever its name says: its header cannot be
    // mistaken for another's. 0 for the kinds without one (a headerless image, a nibble image,
    // anything no container opens).
    static unsigned ContainerType(FileKind kind);
    // The container an image type code opens, with its article: "a ProDOS-order image".
    static std::string DescribeContainer(unsigned type);
};

} // namespace Device

#endif
