#include "FS/MemoryFile.h"

#include "FS/ReadResult.h"

#include <algorithm>

namespace FS {

namespace {

std::shared_ptr<const std::string> held(std::string bytes) {
    return std::make_shared<const std::string>(std::move(bytes));
}

} // namespace

MemoryFile::MemoryFile(std::string bytes) : MemoryFile(held(std::move(bytes))) {}

void MemoryFile::read(uint64_t offset, size_t size, ReadResult& result) {
    result.clear();
    if (offset >= _bytes.size())
        return;
    result.add(_bytes.data() + offset, std::min<uint64_t>(size, _bytes.size() - offset));
}

} // namespace FS
