#ifndef PELLIX_PRODOS_ENTRYATTRIBUTES_H
#define PELLIX_PRODOS_ENTRYATTRIBUTES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ProDOS {

// The extended attributes of a file entry, from what the entry says of it: one rule for the
// volume that only reads and the one that changes, so both show a file alike.
class EntryAttributes {
public:
    static constexpr const char* kFileType = "prodos.FileType";
    static constexpr const char* kAuxType = "prodos.AuxType";
    static constexpr const char* kResourceFork = "prodos.ResourceFork";
    static constexpr const char* kFinderInfo = "com.apple.FinderInfo";
    static constexpr const char* kTextEncoding = "com.apple.TextEncoding";
    static constexpr const char* kCharset = "user.charset";
    static constexpr const char* kMimeType = "user.mime_type";

    static constexpr size_t kFinderInfoSize = 32;

    // The names a file with these types lists, in order; `forked` for a file with a resource
    // fork.
    static std::vector<std::string> Names(unsigned fileType, unsigned auxType, bool forked);
    // The value of every attribute but the resource fork; nothing when the file has no such
    // attribute. `storedFinderInfo` is the 32 bytes a forked file stores (null for others): a
    // type and creator left zero there are derived from the file type, as for a plain file.
    static std::optional<std::string> Value(std::string_view name, unsigned fileType,
                                            unsigned auxType, const uint8_t* storedFinderInfo);
    // The mode an entry's access bits show: read where ProDOS allows reading, write where it
    // allows writing (a locked file has none), and search for every directory.
    static unsigned Permissions(unsigned access, bool directory);
};

} // namespace ProDOS

#endif
