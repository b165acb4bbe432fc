#include "ProDOS/Disk.h"

#include "Endian/Endian.h"
#include "ProDOS/StorageType.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace ProDOS {

namespace {

constexpr unsigned kBlockSize = 512;
// A file entry is this long whatever the header says; shorter entries would overlap.
constexpr unsigned kMinEntryLength = 0x27;
constexpr unsigned kVolumeKeyBlock = 2;

unsigned indexEntry(const uint8_t* index, unsigned i) {
    return index[i] | index[i + 256] << 8;
}

} // namespace

Disk::Disk() : _blocks(0) {}

Disk::Disk(std::shared_ptr<Device::BlockDevice> device)
    : _blocks(device ? device->blocks() : 0), _device(std::move(device)) {}

Disk::~Disk() = default;

std::shared_ptr<Disk> Disk::OpenFile(std::shared_ptr<Device::BlockDevice> device) {
    return std::make_shared<Disk>(std::move(device));
}

int Disk::Read(unsigned block, void* buffer) {
    if (block >= _blocks || !_device)
        return -3;
    _device->read(block, buffer);
    return 1;
}

template <class Header>
int Disk::walk(unsigned first, unsigned requiredType, Header* header,
               std::vector<FileEntry>* entries, const char* name) {
    if (entries)
        entries->clear();
    std::set<unsigned, ucmp> visited{first};
    uint8_t buffer[kBlockSize];
    int rc = Read(first, buffer);
    if (rc < 0)
        return rc;
    unsigned block = first;
    unsigned next = LittleEndian::Read16(buffer, 2);
    Header decoded;
    decoded.Load(buffer + 4);
    if (decoded.storageType != requiredType)
        return -4;
    if (header)
        *header = decoded;
    if (!entries || decoded.fileCount == 0)
        return 1;
    // Entries shorter than an entry would overlap one another: no writer makes them, and
    // they would let a damaged header multiply one block's entries. The header itself is
    // still good for its name and counts.
    if (decoded.entryLength < kMinEntryLength)
        return -4;
    if (!name)
        entries->reserve(decoded.fileCount);
    const size_t nameLength = name ? std::strlen(name) : 0;
    // A header may claim more entries than a block holds: those past the block's end are
    // not there, so the walk stops at the last whole entry.
    const unsigned fit = (kBlockSize - 4) / decoded.entryLength;
    const unsigned perBlock = std::min(decoded.entriesPerBlock, fit);
    unsigned index = 1;
    for (;;) {
        for (; index < perBlock; ++index) {
            unsigned offset = 4 + index * decoded.entryLength;
            if (buffer[offset] >> 4 == kDeleted)
                continue;
            // A search compares the stored name before decoding anything: decoding converts
            // two dates, which costs more than reading the whole block. It decodes only the
            // first match but still walks the whole chain, so that a damaged chain fails a
            // search as it fails a listing.
            if (name && (!entries->empty() || (buffer[offset] & 0x0F) != nameLength ||
                         ::strncasecmp(reinterpret_cast<const char*>(buffer + offset + 1), name,
                                       nameLength) != 0))
                continue;
            FileEntry e;
            e.Load(buffer + offset);
            e.address = block * kBlockSize + offset;
            entries->push_back(e);
        }
        if (next == 0)
            return 1;
        if (!visited.insert(next).second)
            return -5;
        rc = Read(next, buffer);
        if (rc < 0)
            return rc;
        block = next;
        next = LittleEndian::Read16(buffer, 2);
        index = 0;
    }
}

unsigned Disk::CountDirectoryBlocks(unsigned first) {
    std::set<unsigned, ucmp> visited;
    uint8_t buffer[kBlockSize];
    unsigned count = 0;
    for (unsigned block = first; block != 0 && visited.insert(block).second; ++count) {
        if (Read(block, buffer) < 0)
            break;
        block = LittleEndian::Read16(buffer, 2);
    }
    return count;
}

int Disk::ReadVolume(VolumeEntry* header, std::vector<FileEntry>* entries) {
    return walk(kVolumeKeyBlock, kVolumeHeader, header, entries);
}

int Disk::ReadDirectory(unsigned block, SubdirEntry* header, std::vector<FileEntry>* entries) {
    return walk(block, kSubdirectoryHeader, header, entries);
}

int Disk::FindInVolume(const char* name, FileEntry* entry) {
    std::vector<FileEntry> found;
    int rc = walk(kVolumeKeyBlock, kVolumeHeader, static_cast<VolumeEntry*>(nullptr), &found, name);
    if (rc < 0)
        return rc;
    if (found.empty())
        return 0;
    *entry = found.front();
    return 1;
}

int Disk::FindInDirectory(unsigned block, const char* name, FileEntry* entry) {
    std::vector<FileEntry> found;
    int rc = walk(block, kSubdirectoryHeader, static_cast<SubdirEntry*>(nullptr), &found, name);
    if (rc < 0)
        return rc;
    if (found.empty())
        return 0;
    *entry = found.front();
    return 1;
}

int Disk::Normalize(FileEntry& entry, unsigned fork, ExtendedEntry* extended) {
    if (fork > 1)
        return -2;
    if (entry.storageType != kExtended)
        return fork == 0 ? 0 : -2;
    uint8_t buffer[kBlockSize];
    int rc = Read(entry.keyPointer, buffer);
    if (rc < 0)
        return rc;
    ExtendedEntry e;
    e.Load(buffer);
    if (fork == 0) {
        entry.storageType = e.dataStorageType;
        entry.keyPointer = e.dataKeyPointer;
        entry.eof = e.dataEof;
        entry.blocksUsed = e.dataBlocksUsed;
    } else {
        entry.storageType = e.resourceStorageType;
        entry.keyPointer = e.resourceKeyPointer;
        entry.eof = e.resourceEof;
        entry.blocksUsed = e.resourceBlocksUsed;
    }
    if (extended)
        *extended = e;
    return 0;
}

int Disk::ReadIndex(unsigned block, void* buffer, unsigned level, long long offset,
                    unsigned count) {
    // The walk is MapIndex's; here each block it finds is read, and a sparse one zeroed.
    std::vector<unsigned> numbers(level == 0 ? 1 : count);
    int rc = MapIndex(block, level, offset, count, numbers.data());
    if (rc < 0)
        return rc;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (unsigned number : numbers) {
        if (number == 0) {
            std::memset(out, 0, kBlockSize);
        } else {
            int read = Read(number, out);
            if (read < 0)
                return read;
        }
        out += kBlockSize;
    }
    return rc;
}

int Disk::MapIndex(unsigned block, unsigned level, long long offset, unsigned count,
                   unsigned* numbers) {
    if (level == 0) {
        if (block != 0 && (block >= _blocks || !_device))
            return -3;
        numbers[0] = block;
        return 1;
    }
    if (level > 2)
        return -1;

    const unsigned shift = level == 1 ? 9 : 17;
    const unsigned perEntry = level == 1 ? 1 : 256; // blocks under one entry
    unsigned entry = static_cast<unsigned>((offset >> shift) & 0xFF);
    // Only the first entry of a master index can start part-way through its 256 blocks.
    unsigned skip = level == 2 ? static_cast<unsigned>((offset & 0x1FFFF) >> 9) : 0;
    long long offsetDown = level == 2 ? (offset & 0x1FFFF) : 0;

    uint8_t index[kBlockSize];
    if (block == 0) {
        std::memset(index, 0, sizeof index);
    } else {
        int rc = Read(block, index);
        if (rc < 0)
            return rc;
    }
    while (count > 0) {
        unsigned n = std::min(count, perEntry - skip);
        if (entry > 255) {
            // Past the last entry there is nothing on the disk: a damaged length that claims
            // more than the structure can hold reads as zeros, like a sparse region.
            std::fill(numbers, numbers + count, 0u);
            return 0;
        }
        int rc = MapIndex(indexEntry(index, entry), level - 1, offsetDown, n, numbers);
        if (rc < 0)
            return rc;
        numbers += n;
        count -= n;
        ++entry;
        skip = 0;
        offsetDown = 0;
    }
    return 0;
}

int Disk::readFork(unsigned storageType, unsigned keyPointer, unsigned length, void* buffer) {
    const unsigned blocks = (length + kBlockSize - 1) / kBlockSize;
    int rc;
    size_t produced; // bytes of buffer the read filled
    switch (storageType) {
    case kSeedling:
        // Through the index walk, like the larger forms: a key pointer of 0 is a sparse block
        // (zeros), not block 0 of the volume.
        rc = ReadIndex(keyPointer, buffer, 0, 0, 1);
        produced = kBlockSize;
        break;
    case kSapling:
    case kTree:
        rc = ReadIndex(keyPointer, buffer, IndexLevel(storageType), 0, blocks);
        produced = size_t(blocks) * kBlockSize;
        break;
    default:
        return -4;
    }
    if (rc < 0)
        return rc;
    // Nothing past the end of file leaves here, and a seedling that claims more than its
    // one block gets zeros for the rest rather than whatever the buffer held.
    size_t end = std::max<size_t>(size_t(blocks) * kBlockSize, kBlockSize);
    size_t from = std::min<size_t>(length, produced);
    std::memset(static_cast<uint8_t*>(buffer) + from, 0, end - from);
    return rc;
}

int Disk::ReadFile(const FileEntry& entry, void* buffer) {
    return readFork(entry.storageType, entry.keyPointer, entry.eof, buffer);
}

uint8_t* Disk::ReadFile(const FileEntry& entry, unsigned fork, unsigned* size, int* error) {
    int dummy;
    unsigned dummySize;
    if (!error)
        error = &dummy;
    if (!size)
        size = &dummySize;
    *error = 0;
    *size = 0;
    if (fork > 1) {
        *error = -2;
        return nullptr;
    }
    unsigned storageType, keyPointer, length;
    if (entry.storageType == kExtended) {
        uint8_t block[kBlockSize];
        int rc = Read(entry.keyPointer, block);
        if (rc < 0) {
            *error = rc;
            return nullptr;
        }
        ExtendedEntry e;
        e.Load(block);
        storageType = fork == 0 ? e.dataStorageType : e.resourceStorageType;
        keyPointer = fork == 0 ? e.dataKeyPointer : e.resourceKeyPointer;
        length = fork == 0 ? e.dataEof : e.resourceEof;
    } else if (IsFork(entry.storageType)) {
        if (fork == 1) {
            *error = 1;
            return nullptr;
        }
        storageType = entry.storageType;
        keyPointer = entry.keyPointer;
        length = entry.eof;
    } else {
        *error = -4;
        return nullptr;
    }
    if (length == 0) {
        *error = 1;
        return nullptr;
    }
    // A fork whose own storage type is not a seedling, sapling or tree has no data we can
    // find: it fails like a file of the wrong storage type.
    if (!IsFork(storageType)) {
        *error = -4;
        return nullptr;
    }
    const size_t allocated = size_t((length + kBlockSize - 1) / kBlockSize) * kBlockSize;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[allocated]);
    int rc = readFork(storageType, keyPointer, length, buffer.get());
    if (rc < 0) {
        *error = rc;
        return nullptr;
    }
    *size = length;
    return buffer.release();
}

} // namespace ProDOS
