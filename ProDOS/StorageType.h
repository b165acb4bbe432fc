#ifndef PELLIX_PRODOS_STORAGETYPE_H
#define PELLIX_PRODOS_STORAGETYPE_H

namespace ProDOS {

// The storage type of a directory entry (the high nibble of its first byte) or of a fork in an
// extended key block: what the key pointer leads to.
enum StorageType : unsigned {
    kDeleted = 0x0,
    kSeedling = 0x1,           // the key block is the one data block
    kSapling = 0x2,            // the key block indexes up to 256 data blocks
    kTree = 0x3,               // the key block indexes up to 128 index blocks
    kPascalArea = 0x4,         // no file's
    kExtended = 0x5,           // the key block holds a data and a resource fork
    kSubdirectory = 0xD,       // the key block is a subdirectory's first block
    kSubdirectoryHeader = 0xE, // entry 0 of a subdirectory's first block
    kVolumeHeader = 0xF,       // entry 0 of the volume directory's first block
};

// A seedling, sapling or tree: a fork whose data a reader can find.
constexpr bool IsFork(unsigned storageType) {
    return storageType == kSeedling || storageType == kSapling || storageType == kTree;
}

// The number of index levels above the data blocks of a fork: 0, 1 or 2.
constexpr unsigned IndexLevel(unsigned storageType) {
    return storageType == kSapling ? 1 : storageType == kTree ? 2 : 0;
}

} // namespace ProDOS

#endif
