#ifndef PELLIX_FS_MEMORYFILE_H
#define PELLIX_FS_MEMORYFILE_H

#include "FS/OpenFile.h"

#include <memory>
#include <string>
#include <string_view>

namespace FS {

// A file whose bytes are in memory: a whole resource fork, a conversion. It holds their owner,
// so that a cache that drops them meanwhile frees them only once the file is closed.
class MemoryFile : public OpenFile {
public:
    MemoryFile(std::shared_ptr<const void> owner, std::string_view bytes)
        : _owner(std::move(owner)), _bytes(bytes) {}
    explicit MemoryFile(std::string bytes);

    uint64_t size() const override { return _bytes.size(); }
    void read(uint64_t offset, size_t size, ReadResult& result) override;

private:
    explicit MemoryFile(const std::shared_ptr<const std::string>& bytes)
        : MemoryFile(bytes, *bytes) {}

    const std::shared_ptr<const void> _owner;
    const std::string_view _bytes;
};

} // namespace FS

#endif
