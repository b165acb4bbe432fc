// Arbitrary bytes as the blocks of a Pascal volume, seen through both caches: the mapped one of
// a ProDOS-order image and the hashed one of a DOS-order image. Whatever loads is served first as
// the daemon serves it (listed, looked up, read in the kernel's pieces, its attributes asked),
// then through the engine itself, every file read whole.

#include "Device/BlockDevice.h"
#include "FS/ReadResult.h"
#include "Pascal/FileEntry.h"
#include "Pascal/PascalVolume.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Exception.h"
#include "support/Check.h"
#include "support/ScratchImage.h"

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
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

// The errno a server would answer for what `call` throws; 0 when it throws nothing.
template <typename Call> int errnoOf(Call call) {
    try {
        call();
    } catch (const Pellix::POSIXException& e) {
        return e.error();
    } catch (const Pellix::Exception&) {
        return EIO;
    }
    return 0;
}

// One request into a result whose scratch was filled with `fill` first: a byte of the reply that
// changes with the fill was neither read from the volume nor decoded.
std::string readAs(FS::OpenFile& file, FS::ReadResult& result, uint64_t offset, uint8_t fill) {
    std::memset(result.scratch(kPiece), fill, kPiece);
    file.read(offset, kPiece, result);
    FUZZ_CHECK(result.bytes().size() == result.size());
    return result.bytes();
}

void serveFile(Pascal::PascalVolume& served, FS::NodeId id, unsigned kind) {
    const std::vector<std::string> names = served.attributeNames(id);
    FUZZ_CHECK(names.size() == (kind == Pascal::kTextKind ? 3u : 1u));
    for (const std::string& name : names) {
        std::string value;
        std::optional<uint64_t> length = served.attribute(id, name, &value);
        FUZZ_CHECK(length && *length == value.size());
        FUZZ_CHECK(served.attribute(id, name, nullptr) == length);
    }
    std::string kindValue;
    FUZZ_CHECK(served.attribute(id, Pascal::PascalVolume::kFileKindAttribute, &kindValue));
    FUZZ_CHECK(kindValue.size() == 1 && static_cast<uint8_t>(kindValue[0]) == (kind & 0xFF));

    FS::NodeInfo info;
    if (const int error = errnoOf([&] { info = served.info(id); })) {
        // A text file that cannot be decoded cannot be opened either.
        FUZZ_CHECK(error == EIO);
        FUZZ_CHECK(errnoOf([&] { served.open(id); }) == EIO);
        return;
    }
    FUZZ_CHECK(info.id == id && info.kind == FS::NodeKind::File && info.links == 1);
    std::unique_ptr<FS::OpenFile> open = served.open(id);
    FUZZ_CHECK(open->size() == info.size);
    const uint64_t end = info.size < kMaxRead ? info.size : kMaxRead;
    FS::ReadResult result;
    for (uint64_t offset = 0; offset < end; offset += kPiece) {
        const std::string got = readAs(*open, result, offset, 0xA5);
        const uint64_t want = info.size - offset < kPiece ? info.size - offset : kPiece;
        FUZZ_CHECK(got.size() == want);
        FUZZ_CHECK(readAs(*open, result, offset, 0x5A) == got);
    }
    FUZZ_CHECK(readAs(*open, result, info.size, 0xA5).empty());
    FUZZ_CHECK(readAs(*open, result, uint64_t(1) << 32, 0xA5).empty());
}

// The volume as the daemon serves it.
void serve(const std::shared_ptr<Pascal::VolumeEntry>& volume) {
    Pascal::PascalVolume served(volume);
    const unsigned count = volume->fileCount();
    FUZZ_CHECK(served.name().size() <= 7);
    const FS::NodeInfo root = served.info(FS::kRootId);
    FUZZ_CHECK(root.kind == FS::NodeKind::Directory && root.links == count + 1);
    const FS::VolumeStats stats = served.stats();
    FUZZ_CHECK(stats.files == count && stats.freeBlocks >= stats.availableBlocks);

    std::shared_ptr<const FS::Directory> directory = served.directory(FS::kRootId);
    uint64_t next = 0;
    for (const FS::DirectoryEntry& entry : directory->entries()) {
        FUZZ_CHECK(entry.position >= next && entry.position < count);
        next = entry.position + 1;
        FUZZ_CHECK(entry.id == entry.position + 2);
        FUZZ_CHECK(!entry.name.empty() && entry.name != "." && entry.name != "..");
        FUZZ_CHECK(entry.name.find_first_of(std::string("/\0", 2)) == std::string::npos);
        // Every name listed leads to its own file, whatever bytes the directory gave it.
        FUZZ_CHECK(directory->find(entry.name) == &entry);
        std::optional<FS::NodeInfo> found;
        if (errnoOf([&] { found = served.lookup(FS::kRootId, entry.name); }) == 0)
            FUZZ_CHECK(found && found->id == entry.id);
        std::string other = entry.name;
        for (char& c : other)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        FUZZ_CHECK(directory->find(other));
    }
    for (unsigned i = 0; i < count; ++i) {
        auto file = volume->fileAtIndex(i);
        try {
            serveFile(served, i + 2, file->fileKind());
        } catch (const Pellix::Exception&) {
            // A run past the end of the device: the cache refuses the block.
        }
        FUZZ_CHECK(errnoOf([&] { served.directory(i + 2); }) == ENOTDIR);
    }
    for (FS::NodeId missing : {FS::NodeId(count) + 2, (FS::NodeId(1) << 32) | 2, FS::NodeId(0)})
        FUZZ_CHECK(errnoOf([&] { served.info(missing); }) == ENOENT);
    FUZZ_CHECK(errnoOf([&] { served.open(FS::kRootId); }) == EISDIR);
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
    serve(volume);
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
