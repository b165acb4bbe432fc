// Arbitrary bytes as a ProDOS-order volume: the volume directory and every subdirectory
// walked and searched by name, every file read in both forks the way the daemon reads them and
// whole, and the two ways of reading compared. A reply buffer is filled twice with different
// patterns and read twice: a byte that differs was neither read from the image nor zeroed.

#include "Device/BlockDevice.h"
#include "Pellix/Exception.h"
#include "ProDOS/Disk.h"
#include "support/Check.h"
#include "support/ScratchImage.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <strings.h>
#include <vector>

namespace {

constexpr unsigned kBlock = Device::kBlockSize;
// The largest read the kernel sends.
constexpr unsigned kRequest = 128 * 1024;
// A damaged directory can nest without end through loops of key blocks that differ each time.
constexpr unsigned kMaxDepth = 32;
// Forks longer than this are read whole only a few times per input, so that an image of many
// huge entries stays quick; their requests are still read.
constexpr unsigned kLongFork = 256 * 1024;
constexpr unsigned kMaxLongWholeReads = 4;

struct Walk {
    std::shared_ptr<Disk> disk;
    std::set<unsigned> directories;
    unsigned wholeReads = 0;
};

// What the daemon sends for [offset, offset + length) of a fork; false when the disk said no.
bool readLikeTheDaemon(Disk& disk, const FileEntry& fork, unsigned offset, unsigned length,
                       std::vector<uint8_t>& out) {
    if (fork.storageType < 1 || fork.storageType > 3)
        return false;
    const unsigned level = fork.storageType - 1;
    // A seedling has one block whatever its length says.
    const unsigned count =
        level == 0 ? 1 : static_cast<unsigned>((offset % kBlock + length + kBlock - 1) / kBlock);
    std::vector<uint8_t> a(size_t{count} * kBlock, 0xA5), b(size_t{count} * kBlock, 0x5A);
    if (disk.ReadIndex(fork.keyPointer, a.data(), level, offset, count) < 0)
        return false;
    FUZZ_CHECK(disk.ReadIndex(fork.keyPointer, b.data(), level, offset, count) >= 0);
    FUZZ_CHECK(a == b);
    const size_t start = offset % kBlock;
    const size_t have = a.size() - start;
    out.assign(a.begin() + static_cast<long>(start),
               a.begin() + static_cast<long>(start + (length < have ? length : have)));
    return true;
}

void readFork(Walk& walk, const FileEntry& entry, unsigned forkNumber) {
    Disk& disk = *walk.disk;
    FileEntry fork = entry;
    ExtendedEntry extended;
    if (disk.Normalize(fork, forkNumber, &extended) < 0)
        return;

    // The first requests and the last one, as a reader going through the file would send.
    std::vector<uint8_t> head;
    bool headRead =
        readLikeTheDaemon(disk, fork, 0, fork.eof < kRequest ? fork.eof : kRequest, head);
    for (unsigned offset = kRequest; offset < fork.eof && offset < 4 * kRequest;
         offset += kRequest) {
        std::vector<uint8_t> part;
        readLikeTheDaemon(disk, fork, offset, kRequest, part);
    }
    if (fork.eof > 0) {
        std::vector<uint8_t> tail;
        unsigned last = (fork.eof - 1) / kRequest * kRequest;
        readLikeTheDaemon(disk, fork, last, fork.eof - last, tail);
        // An odd offset inside a block.
        readLikeTheDaemon(disk, fork, fork.eof / 2 + 1, 1000, tail);
    }

    if (fork.eof > kLongFork && walk.wholeReads++ >= kMaxLongWholeReads)
        return;
    unsigned size = 0;
    int error = 0;
    std::unique_ptr<uint8_t[]> whole(disk.ReadFile(entry, forkNumber, &size, &error));
    if (whole) {
        FUZZ_CHECK(size > 0);
        // Both reads cover the start of the fork the same way.
        if (headRead && fork.storageType != 1) {
            size_t n = head.size() < size ? head.size() : size;
            FUZZ_CHECK(std::memcmp(whole.get(), head.data(), n) == 0);
        }
    }

    // The whole-file read into a caller's buffer, filled twice.
    if (forkNumber == 0 && entry.storageType >= 1 && entry.storageType <= 3 &&
        entry.eof <= kLongFork) {
        size_t length = (size_t{entry.eof} + kBlock - 1) / kBlock * kBlock;
        if (length == 0)
            length = kBlock;
        std::vector<uint8_t> a(length, 0xA5), b(length, 0x5A);
        if (disk.ReadFile(entry, a.data()) >= 0) {
            FUZZ_CHECK(disk.ReadFile(entry, b.data()) >= 0);
            // A seedling fills one block, whatever its length says.
            size_t filled = entry.storageType == 1 ? kBlock : length;
            FUZZ_CHECK(std::memcmp(a.data(), b.data(), filled) == 0);
        }
    }
}

// The daemon hands names on as C strings: each must end inside its record, at its length.
template <class Record> void checkName(const Record& r) {
    FUZZ_CHECK(r.nameLength <= 15);
    FUZZ_CHECK(std::strlen(r.name) == r.nameLength || std::memchr(r.name, 0, r.nameLength));
}

// A lookup by name agrees with the listing it stands for: when the directory lists, every
// listed name finds the first entry of that name, and a name that is not there finds nothing.
void checkLookups(Disk& disk, unsigned keyBlock, int listed,
                  const std::vector<FileEntry>& entries) {
    auto find = [&](const char* name, FileEntry* found) {
        return keyBlock == 2 ? disk.FindInVolume(name, found)
                             : disk.FindInDirectory(keyBlock, name, found);
    };
    static const char kAbsent[] = "NO.SUCH.ENTRY";
    FileEntry found;
    int rc = find(kAbsent, &found);
    if (listed < 0) {
        FUZZ_CHECK(rc < 0);
        return;
    }
    // The input may well hold an entry of that name too.
    bool present = false;
    for (const FileEntry& e : entries)
        present |= e.nameLength == sizeof kAbsent - 1 && strcasecmp(e.name, kAbsent) == 0;
    FUZZ_CHECK(rc == (present ? 1 : 0));
    for (size_t i = 0; i < entries.size() && i < 64; ++i) {
        if (entries[i].nameLength == 0 || std::strlen(entries[i].name) != entries[i].nameLength)
            continue;
        FUZZ_CHECK(find(entries[i].name, &found) == 1);
        size_t first = 0;
        // A stored name that holds a zero is not the name its first bytes spell.
        while (entries[first].nameLength != entries[i].nameLength ||
               strcasecmp(entries[first].name, entries[i].name) != 0)
            ++first;
        FUZZ_CHECK(found.address == entries[first].address);
    }
}

void walkEntries(Walk& walk, const std::vector<FileEntry>& entries, unsigned depth) {
    for (const FileEntry& entry : entries) {
        checkName(entry);
        if (entry.storageType == 0xD) {
            if (depth >= kMaxDepth || !walk.directories.insert(entry.keyPointer).second)
                continue;
            SubdirEntry header;
            std::vector<FileEntry> children;
            int listed = walk.disk->ReadDirectory(entry.keyPointer, &header, &children);
            if (listed >= 0)
                checkName(header);
            checkLookups(*walk.disk, entry.keyPointer, listed, children);
            // Entries read before a failure are served too.
            walkEntries(walk, children, depth + 1);
        } else {
            readFork(walk, entry, 0);
            readFork(walk, entry, 1);
            FileEntry copy = entry;
            walk.disk->Normalize(copy, 2);
        }
    }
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
        Walk walk;
        walk.disk = Disk::OpenFile(device);
        VolumeEntry volume;
        std::vector<FileEntry> entries;
        int listed = walk.disk->ReadVolume(&volume, &entries);
        if (listed >= 0)
            checkName(volume);
        checkLookups(*walk.disk, 2, listed, entries);
        walk.directories.insert(2);
        walkEntries(walk, entries, 0);
    } catch (const Pellix::Exception&) {
    }
    return 0;
}
