// Arbitrary bytes as a ProDOS-order volume, served through ProDOSVolume exactly as the daemon
// serves it: every directory listed, every listed name looked up as listed and in another letter
// case, every file (seedlings included) read at its boundaries and whole, every attribute. Each
// range is read into two results whose scratch was filled with different patterns: a byte that
// differs was neither read from the image nor zeroed. The volume's reads are compared with the
// library's whole-file read, so the two read paths cannot drift apart.

#include "Device/BlockDevice.h"
#include "FS/ReadResult.h"
#include "Pellix/Exception.h"
#include "ProDOS/Disk.h"
#include "ProDOS/ProDOSOpenFile.h"
#include "ProDOS/ProDOSVolume.h"
#include "support/Check.h"
#include "support/ScratchImage.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kBlock = Device::kBlockSize;
// The largest read the kernel sends.
constexpr size_t kRequest = 128 * 1024;
// A damaged directory can nest without end through loops of key blocks that differ each time.
constexpr unsigned kMaxDepth = 32;
// Per directory, the entries that are looked up and read; the rest are only listed.
constexpr size_t kMaxEntries = 256;
// Forks longer than this are read whole only a few times per input, so that an image of many
// huge entries stays quick; their requests are still read.
constexpr uint64_t kLongFork = 256 * 1024;
constexpr unsigned kMaxLongWholeReads = 4;

// The input's blocks copied out on every read, as a device that holds no mapping does, so that the
// reads that copy into scratch are fuzzed as well as those handing out the image's memory.
class CopyingDevice : public Device::BlockDevice {
public:
    CopyingDevice(const uint8_t* data, size_t size) : _data(data), _blocks(size / kBlock) {}
    void read(unsigned block, void* buffer) override {
        FUZZ_CHECK(block < _blocks);
        std::memcpy(buffer, _data + block * kBlock, kBlock);
    }
    void write(unsigned, const void*) override {
        throw Pellix::POSIXException("CopyingDevice: read-only", EROFS);
    }
    unsigned blocks() override { return static_cast<unsigned>(_blocks); }
    bool readOnly() override { return true; }
    void sync() override {}

private:
    const uint8_t* _data;
    uint64_t _blocks;
};

struct Walk {
    ProDOS::ProDOSVolume* volume;
    std::set<FS::NodeId> visited;
    unsigned wholeReads = 0;
    FS::ReadResult a, b;
};

bool failsWithErrno(const std::function<void()>& call) {
    try {
        call();
    } catch (const Pellix::POSIXException& e) {
        FUZZ_CHECK(e.error() != 0);
        return true;
    }
    return false;
}

// `n` bytes from `offset`, read twice over scratch of different patterns; nothing when the
// volume refuses (EIO).
std::optional<std::string> readTwice(Walk& walk, FS::OpenFile& file, uint64_t offset, size_t n) {
    const size_t room = static_cast<size_t>((n + 2 * kBlock) / kBlock * kBlock);
    std::memset(walk.a.scratch(room), 0xA5, room);
    std::memset(walk.b.scratch(room), 0x5A, room);
    try {
        file.read(offset, n, walk.a);
    } catch (const Pellix::POSIXException&) {
        return std::nullopt;
    }
    file.read(offset, n, walk.b);
    const std::string bytes = walk.a.bytes();
    FUZZ_CHECK(bytes == walk.b.bytes());
    const uint64_t size = file.size();
    const uint64_t want = offset >= size ? 0 : std::min<uint64_t>(n, size - offset);
    FUZZ_CHECK(bytes.size() == want);
    FUZZ_CHECK(walk.a.size() == want);
    return bytes;
}

void readFile(Walk& walk, FS::NodeId id) {
    std::unique_ptr<FS::OpenFile> file;
    if (failsWithErrno([&] { file = walk.volume->open(id); }))
        return;
    const uint64_t size = file->size();
    FUZZ_CHECK(size < (uint64_t{1} << 24));

    // The first requests and the last one, as a reader going through the file would send, and
    // ranges across each block and index boundary.
    std::optional<std::string> head = readTwice(walk, *file, 0, kRequest);
    for (uint64_t offset = kRequest; offset < size && offset < 4 * kRequest; offset += kRequest)
        readTwice(walk, *file, offset, kRequest);
    for (uint64_t offset : {uint64_t{1}, uint64_t{511}, uint64_t{513}, uint64_t{kRequest - 1},
                            uint64_t{kRequest + 1}, size / 2 + 1, size ? size - 1 : 0, size}) {
        std::optional<std::string> piece = readTwice(walk, *file, offset, 1000);
        if (head && piece && offset < head->size()) {
            const size_t n = std::min<size_t>(piece->size(), head->size() - offset);
            FUZZ_CHECK(head->compare(offset, n, *piece, 0, n) == 0);
        }
    }

    if (size > kLongFork && walk.wholeReads++ >= kMaxLongWholeReads)
        return;
    std::optional<std::string> whole = readTwice(walk, *file, 0, static_cast<size_t>(size));
    if (!whole)
        return;
    if (head)
        FUZZ_CHECK(whole->compare(0, head->size(), *head) == 0);
    // The library's whole-file read of the same fork gives the same bytes.
    auto* prodos = dynamic_cast<ProDOS::ProDOSOpenFile*>(file.get());
    FUZZ_CHECK(prodos != nullptr);
    Disk& disk = *walk.volume->disk();
    unsigned length = 0;
    int error = 0;
    std::unique_ptr<uint8_t[]> data(disk.ReadFile(prodos->fork(), 0, &length, &error));
    if (data) {
        FUZZ_CHECK(length == size);
        FUZZ_CHECK(std::memcmp(data.get(), whole->data(), length) == 0);
    } else {
        FUZZ_CHECK(size == 0 && error == 1);
    }
}

void readAttributes(Walk& walk, FS::NodeId id) {
    std::vector<std::string> names;
    if (failsWithErrno([&] { names = walk.volume->attributeNames(id); }))
        return;
    FUZZ_CHECK(std::set<std::string>(names.begin(), names.end()).size() == names.size());
    for (const std::string& name : names) {
        std::optional<uint64_t> length;
        if (failsWithErrno([&] { length = walk.volume->attribute(id, name, nullptr); }))
            continue;
        FUZZ_CHECK(length.has_value());
        if (*length > kLongFork && walk.wholeReads++ >= kMaxLongWholeReads)
            continue;
        std::string value(3, 'x');
        std::optional<uint64_t> again;
        if (failsWithErrno([&] { again = walk.volume->attribute(id, name, &value); }))
            continue;
        FUZZ_CHECK(again == length);
        FUZZ_CHECK(value.size() == *length);
    }
    FUZZ_CHECK(!walk.volume->attribute(id, "user.no.such.name", nullptr));
}

std::string otherCase(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

void walkDirectory(Walk& walk, FS::NodeId id, unsigned depth) {
    ProDOS::ProDOSVolume& volume = *walk.volume;
    std::shared_ptr<const FS::Directory> listing;
    if (failsWithErrno([&] { listing = volume.directory(id); })) {
        // A directory that cannot be listed cannot be searched either.
        FUZZ_CHECK(failsWithErrno([&] { volume.lookup(id, "A"); }));
        return;
    }
    FUZZ_CHECK(listing == volume.directory(id));
    const std::vector<FS::DirectoryEntry>& entries = listing->entries();
    for (size_t i = 0; i < entries.size() && i < kMaxEntries; ++i) {
        const FS::DirectoryEntry& e = entries[i];
        FUZZ_CHECK(!e.name.empty() && e.name != "." && e.name != "..");
        FUZZ_CHECK(e.name.find('/') == std::string::npos);
        FUZZ_CHECK(e.name.find('\0') == std::string::npos);
        // Every listed name is found, and is what the listing says it is.
        std::optional<FS::NodeInfo> found = volume.lookup(id, e.name);
        std::optional<FS::NodeInfo> stat;
        const bool statFails = failsWithErrno([&] { stat = volume.info(e.id); });
        FUZZ_CHECK(found.has_value() != statFails);
        if (found) {
            FUZZ_CHECK(found->id == e.id);
            FUZZ_CHECK(found->kind == e.kind);
            FUZZ_CHECK(found->size == stat->size && found->links == stat->links);
            FUZZ_CHECK(found->blocks == stat->blocks);
        }
        // In another letter case, the entry the directory's own search finds.
        const std::string other = otherCase(e.name);
        const FS::DirectoryEntry* first = listing->find(other);
        FUZZ_CHECK(first != nullptr);
        std::optional<FS::NodeInfo> folded = volume.lookup(id, other);
        if (folded)
            FUZZ_CHECK(folded->id == first->id);

        if (!walk.visited.insert(e.id).second)
            continue;
        readAttributes(walk, e.id);
        if (e.kind == FS::NodeKind::Directory) {
            FUZZ_CHECK(failsWithErrno([&] { volume.open(e.id); }));
            if (depth < kMaxDepth)
                walkDirectory(walk, e.id, depth + 1);
        } else {
            readFile(walk, e.id);
        }
    }
}

void serve(std::shared_ptr<Device::BlockDevice> device) {
    ProDOS::ProDOSVolume volume(std::move(device));
    FUZZ_CHECK(volume.name().size() <= 15);
    volume.stats();
    Walk walk{&volume, {FS::kRootId}, 0, {}, {}};
    if (failsWithErrno([&] { volume.info(FS::kRootId); }))
        FUZZ_CHECK(volume.name().empty());
    readAttributes(walk, FS::kRootId);
    walkDirectory(walk, FS::kRootId, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::ScratchImage scratch("po");
    scratch.write(data, size, kBlock);
    try {
        std::shared_ptr<Device::BlockDevice> device = Device::BlockDevice::Open(
            scratch.path(), File::ReadOnly, Device::kImageTypeProDOSOrder);
        if (!device)
            return 0;
        serve(device);
    } catch (const Pellix::Exception&) {
    }
    try {
        serve(std::make_shared<CopyingDevice>(data, size));
    } catch (const Pellix::Exception&) {
    }
    return 0;
}
