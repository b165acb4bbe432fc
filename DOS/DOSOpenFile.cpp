/*
 * Answers reads of one file by clipping the request to the file's size and then adding either a
 * slice of the shared decoded text or bytes read from the disk into the result's scratch buffer.
 */
#include "DOS/DOSOpenFile.h"

#include <algorithm>

namespace DOS {

DOSOpenFile::DOSOpenFile(std::shared_ptr<const Disk> disk, const FileEntry& file,
                         std::shared_ptr<const std::string> text)
    : _disk(std::move(disk)), _file(file), _text(std::move(text)) {}

std::shared_ptr<const std::string> DOSOpenFile::Decode(const Disk& disk, const FileEntry& file) {
    auto text = std::make_shared<std::string>(static_cast<size_t>(file.size()), '\0');
    text->resize(disk.read(file, text->data(), text->size(), 0));
    return text;
}

void DOSOpenFile::read(uint64_t offset, size_t size, FS::ReadResult& result) {
    result.clear();
    if (offset >= _file.size())
        return;
    // The check above keeps the subtraction from wrapping. For a file of 1000 bytes, 512 bytes
    // asked at offset 900 become 100.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(size, _file.size() - offset));
    if (_text) {
        // Decode gives the whole size or throws; a shorter text still gives only its own bytes.
        if (offset < _text->size())
            result.add(_text->data() + offset, std::min<size_t>(count, _text->size() - offset));
        return;
    }
    uint8_t* scratch = result.scratch(count);
    // Adds the length that the disk reports, which need not be count.
    result.add(scratch, _disk->read(_file, scratch, count, offset));
}

} // namespace DOS
