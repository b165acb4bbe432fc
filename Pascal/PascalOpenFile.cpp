#include "Pascal/PascalOpenFile.h"

#include "FS/ReadResult.h"
#include "Pascal/FileEntry.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Exception.h"

#include <algorithm>

namespace Pascal {

PascalOpenFile::PascalOpenFile(std::shared_ptr<VolumeEntry> volume, std::shared_ptr<FileEntry> file,
                               std::shared_ptr<std::mutex> lock, uint64_t size, std::string label)
    : _volume(std::move(volume)), _file(std::move(file)), _lock(std::move(lock)), _size(size),
      _label(std::move(label)) {}

PascalOpenFile::~PascalOpenFile() = default;

// An oversized size is clamped, not refused, since read() cuts it to the file's end anyway.
bool PascalOpenFile::NarrowRead(uint64_t offset, uint64_t size, unsigned* offset32,
                                unsigned* size32) {
    if (offset > UINT32_MAX)
        return false;
    *offset32 = static_cast<unsigned>(offset);
    *size32 = size > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(size);
    return true;
}

void PascalOpenFile::read(uint64_t offset, size_t size, FS::ReadResult& result) {
    result.clear();
    unsigned offset32 = 0;
    unsigned size32 = 0;
    if (!NarrowRead(offset, size, &offset32, &size32))
        return;
    std::lock_guard<std::mutex> guard(*_lock);
    try {
        const unsigned fileSize = _file->fileSize();
        if (offset32 >= fileSize)
            return;
        // Only what the file holds is asked of the scratch buffer, never the whole request.
        const unsigned count = std::min(size32, fileSize - offset32);
        uint8_t* buffer = result.scratch(count);
        const unsigned done = _file->read(buffer, count, offset32);
        result.add(buffer, std::min(done, count));
    } catch (const Pellix::POSIXException& e) {
        throw Pellix::POSIXException(_label + ": " + e.what(), e.error());
    } catch (const Pellix::Exception& e) {
        throw Pellix::Exception(_label + ": " + e.what(), e.error());
    }
}

} // namespace Pascal
