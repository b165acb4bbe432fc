#include "DOS/DOSOpenFile.h"

#include <algorithm>

namespace DOS {

DOSOpenFile::DOSOpenFile(std::shared_ptr<const Disk> disk, const FileEntry& file)
    : _disk(std::move(disk)), _file(file), _decoded(file.contentKind() == ContentKind::Text) {
    if (_decoded) {
        _text.resize(static_cast<size_t>(_file.size()));
        _text.resize(_disk->read(_file, _text.data(), _text.size(), 0));
    }
}

void DOSOpenFile::read(uint64_t offset, size_t size, FS::ReadResult& result) {
    result.clear();
    if (offset >= _file.size())
        return;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(size, _file.size() - offset));
    if (_decoded) {
        result.add(_text.data() + offset, count);
        return;
    }
    uint8_t* scratch = result.scratch(count);
    result.add(scratch, _disk->read(_file, scratch, count, offset));
}

} // namespace DOS
