// Arbitrary bytes as the blocks of a Pascal volume, seen through both caches: the mapped one of
// a ProDOS-order image and the hashed one of a DOS-order image. Whatever loads is listed and
// every file read whole, in the pieces the kernel would ask for.

#include "Device/BlockDevice.h"
#include "Pascal/FileEntry.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Exception.h"
#include "support/Check.h"
#include "support/ScratchImage.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Enough to cross pages and blocks many times without reading a 32 MiB run on every input.
constexpr unsigned kMaxRead = 256 * 1024;
constexpr unsigned kPiece = 4096;

void readFile(Pascal::FileEntry& file) {
    unsigned size = file.fileSize();
    if (file.fileKind() != Pascal::kTextKind)
        FUZZ_CHECK(size <= file.blocks() * 512u);
    std::vector<uint8_t> buffer(kPiece + 16), other(kPiece + 16);
    unsigned end = size < kMaxRead ? size : kMaxRead;
    for (unsigned offset = 0; offset < end; offset += kPiece) {
        std::memset(buffer.data(), 0xA5, buffer.size());
        unsigned got = file.read(buffer.data(), kPiece, offset);
        unsigned want = size - offset < kPiece ? size - offset : kPiece;
        FUZZ_CHECK(got == want);
        for (size_t i = got; i < buffer.size(); ++i)
            FUZZ_CHECK(buffer[i] == 0xA5);
        // The same request over another pattern: a byte that changes with the pattern was
        // neither read from the volume nor decoded.
        std::memset(other.data(), 0x5A, other.size());
        FUZZ_CHECK(file.read(other.data(), kPiece, offset) == got);
        FUZZ_CHECK(std::memcmp(buffer.data(), other.data(), got) == 0);
    }
    FUZZ_CHECK(file.read(buffer.data(), kPiece, size) == 0);
}

void exercise(const char* path, unsigned type) {
    std::shared_ptr<Device::BlockDevice> device;
    std::shared_ptr<Pascal::VolumeEntry> volume;
    try {
        device = Device::BlockDevice::Open(path, File::ReadOnly, type);
        if (!device)
            return;
        volume = Pascal::VolumeEntry::Open(device);
    } catch (const Pellix::Exception&) {
        return;
    }
    FUZZ_CHECK(std::strlen(volume->name()) <= 7);
    FUZZ_CHECK(volume->freeBlocks(true) >= volume->freeBlocks(false));
    FUZZ_CHECK(volume->maxContiguousBlocks() <= volume->freeBlocks(true));
    for (unsigned i = 0; i < volume->fileCount(); ++i) {
        auto file = volume->fileAtIndex(i);
        FUZZ_CHECK(file);
        FUZZ_CHECK(std::strlen(file->name()) <= 15);
        FUZZ_CHECK(file->inode() == i + 2);
        FUZZ_CHECK(volume->fileByName(file->name()));
        try {
            readFile(*file);
        } catch (const Pellix::Exception&) {
            // A run past the end of the device: the cache refuses the block.
        }
    }
    FUZZ_CHECK(!volume->fileAtIndex(volume->fileCount()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::ScratchImage scratch("po");
    scratch.write(data, size, 4096);
    exercise(scratch.path(), Device::kImageTypeProDOSOrder);
    exercise(scratch.path(), Device::kImageTypeDOSOrder);
    return 0;
}
