#ifndef PELLIX_TOOLS_PRODOSBUILDER_H
#define PELLIX_TOOLS_PRODOSBUILDER_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Tools {

// A ProDOS date and time as the two words stored on disk (0 and 0 mean "no date").
struct ProDOSStamp {
    uint16_t date = 0;
    uint16_t time = 0;

    // Encodes the components the way ProDOS stores them: years 1940 to 1999 as 40 to 99,
    // 2000 to 2039 as 0 to 39. Components are not range-checked, so tests can store odd stamps.
    static ProDOSStamp Make(unsigned year, unsigned month, unsigned day, unsigned hour,
                            unsigned minute);
};

// One fork's layout choices.
struct ProDOSForkLayout {
    // Block numbers (counted from the start of the fork) that are left unallocated; they must
    // hold only zeros, because that is what a reader gives for them. A seedling always keeps
    // its one block, and a sapling or tree its key block.
    std::set<unsigned> sparseBlocks;
    // Leave every all-zero block unallocated, as a program that seeks past them would.
    bool sparseZeroBlocks = false;
    // Keep an index block of a tree even when all its data blocks are sparse (some writers
    // do); otherwise the master index entry itself becomes 0.
    bool keepEmptyIndexBlocks = false;
};

// A file to be written. A file with a resource fork is written as an extended (forked) file.
struct ProDOSFile {
    std::vector<uint8_t> data;
    std::optional<std::vector<uint8_t>> resource;
    // Finder-information records of a forked file (type 1 and type 2 records).
    std::optional<std::array<uint8_t, 16>> finderInfo;
    std::optional<std::array<uint8_t, 16>> extendedFinderInfo;
    unsigned fileType = 0x06;
    unsigned auxType = 0;
    unsigned access = 0xE3;
    ProDOSStamp created = ProDOSStamp::Make(2024, 5, 17, 10, 30);
    ProDOSStamp modified = ProDOSStamp::Make(2024, 5, 17, 11, 45);
    ProDOSForkLayout dataLayout;
    ProDOSForkLayout resourceLayout;
};

struct ProDOSDirectory {
    unsigned access = 0xE3;
    ProDOSStamp created = ProDOSStamp::Make(2024, 5, 17, 10, 0);
    ProDOSStamp modified = ProDOSStamp::Make(2024, 5, 17, 10, 0);
};

// Where the builder put an object, for tests that check or damage particular bytes.
struct ProDOSPlacement {
    unsigned entryAddress = 0; // block * 512 + offset of the directory entry
    unsigned storageType = 0;  // 1, 2, 3, 5 or 0xD
    unsigned keyPointer = 0;   // the entry's key block
    unsigned blocksUsed = 0;
    unsigned eof = 0;
    std::vector<unsigned> directoryBlocks;                    // a directory's blocks in chain order
    unsigned dataStorageType = 0, dataKeyPointer = 0;         // a forked file's forks
    unsigned resourceStorageType = 0, resourceKeyPointer = 0; // (also set for plain files' data)
};

// Builds a ProDOS volume the way ProDOS lays one out: boot blocks 0 and 1, a volume directory
// of four linked blocks from block 2, the volume bit map from block 6, then every directory and
// file in the order it was added, with subdirectories that grow a block whenever their last
// block is full. Names are given as they should appear; lower-case letters are stored upper
// case with GS/OS lower-case bits.
//
//     Tools::ProDOSBuilder b("Test", 280);
//     b.addFile("Docs/ReadMe", "Hello\r").fileType = 0x04;
//     auto& f = b.addFile("Forked", data);
//     f.resource = rsrc;
//     b.write(path);
class ProDOSBuilder {
public:
    explicit ProDOSBuilder(const std::string& volumeName, unsigned totalBlocks = 1600);
    ~ProDOSBuilder();
    ProDOSBuilder(const ProDOSBuilder&) = delete;
    ProDOSBuilder& operator=(const ProDOSBuilder&) = delete;

    // Paths are joined with '/'; missing parent directories are made with default settings.
    // The returned reference stays valid until the builder goes.
    ProDOSFile& addFile(const std::string& path, std::vector<uint8_t> data = {});
    ProDOSFile& addFile(const std::string& path, const std::string& text);
    // Adds the directory, or returns the existing one.
    ProDOSDirectory& addDirectory(const std::string& path);

    unsigned volumeAccess = 0xC3;
    ProDOSStamp volumeCreated = ProDOSStamp::Make(2024, 5, 17, 9, 0);
    ProDOSStamp volumeModified = ProDOSStamp::Make(2024, 5, 17, 12, 0);

    // The volume as ProDOS-order bytes (totalBlocks * 512). Throws std::runtime_error when the
    // files do not fit or a name cannot be stored.
    std::vector<uint8_t> build();
    // build(), written to a file.
    void write(const std::string& path);

    // Valid after build(): where the object at path went.
    const ProDOSPlacement& placement(const std::string& path) const;

    // The same 140K volume in DOS 3.3 sector order (the .do layout).
    static std::vector<uint8_t> DOSOrder(const std::vector<uint8_t>& prodosOrder);
    // And back.
    static std::vector<uint8_t> ProDOSOrder(const std::vector<uint8_t>& dosOrder);

private:
    struct Node;
    Node* find(const std::string& path, bool makeDirectories, bool wantDirectory);

    std::string _volumeName;
    unsigned _totalBlocks;
    std::unique_ptr<Node> _root;
    std::vector<Node*> _order; // creation order
    std::map<std::string, ProDOSPlacement> _placements;
};

} // namespace Tools

#endif
