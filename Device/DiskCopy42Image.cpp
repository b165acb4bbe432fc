#include "Device/DiskCopy42Image.h"

#include "Device/DiskCopy42Cache.h"
#include "Device/POAdaptor.h"
#include "Endian/Endian.h"
#include "Endian/IOBuffer.h"
#include "File/MappedFile.h"
#include "Pellix/Exception.h"
#include "Pellix/Log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Device {

namespace {

constexpr unsigned kNameLength = 63;
constexpr unsigned kDataSizeOffset = 64;
constexpr unsigned kDataChecksumOffset = 72;
constexpr unsigned kPrivateOffset = 82;
constexpr unsigned kPrivateWord = 0x0100;

unsigned char DiskFormat(unsigned long blocks) {
    switch (blocks) {
    case 800:
        return 0;
    case 1600:
        return 1;
    case 1440:
        return 2;
    case 2880:
        return 3;
    default:
        return 0xFF;
    }
}

unsigned char FormatByte(unsigned long blocks) {
    return blocks == 800 ? 0x12 : 0x22;
}

// Continues a sum over an even number of bytes.
uint32_t addWords(uint32_t sum, const unsigned char* p, size_t length) {
    for (size_t i = 0; i < length; i += 2) {
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
        sum = sum >> 1 | sum << 31;
    }
    return sum;
}

// The header, copied out of the mapping.
struct Header {
    unsigned char bytes[DiskCopy42Image::kHeaderLength];
    explicit Header(const MappedFile& file) { file.read(0, bytes, sizeof bytes); }
};

} // namespace

DiskCopy42Image::DiskCopy42Image(MappedFile* file) : DiskImage(file), _changed(false) {
    unsigned char* base = static_cast<unsigned char*>(address());
    setAdaptor(new POAdaptor(base + kHeaderLength));
    setBlocks(BigEndian::Read32(Header(*this->file()).bytes, kDataSizeOffset) / kBlockSize);
}

DiskCopy42Image::~DiskCopy42Image() {
    try {
        settleChecksum();
    } catch (const std::exception& e) {
        Pellix::Log::Error("DiskCopy42Image: checksum not updated: %s\n", e.what());
    }
}

void DiskCopy42Image::settleChecksum() {
    std::lock_guard<std::mutex> hold(_settling);
    // Taken before the sum: a change noted while it runs is summed by the next sync.
    if (!_changed.exchange(false))
        return;
    try {
        updateChecksum();
    } catch (...) {
        _changed.store(true);
        throw;
    }
}

void DiskCopy42Image::updateChecksum() {
    if (!file()->isValid() || length() < kHeaderLength)
        return;
    Header header(*file());
    // The data size was checked against the file when the image was opened; clamping it again
    // costs nothing and keeps the sum inside the mapping whatever happened to the header since.
    uint64_t dataSize = BigEndian::Read32(header.bytes, kDataSizeOffset);
    if (dataSize > length() - kHeaderLength)
        dataSize = length() - kHeaderLength;
    uint32_t sum = Checksum(*file(), kHeaderLength, static_cast<unsigned long>(dataSize));
    if (BigEndian::Read32(header.bytes, kDataChecksumOffset) != sum) {
        unsigned char stored[4];
        BigEndian::Write32(stored, 0, sum);
        file()->write(kDataChecksumOffset, stored, sizeof stored);
    }
    file()->sync();
}

bool DiskCopy42Image::Validate(MappedFile* file, const std::nothrow_t&) {
    if (!file || !file->isValid() || file->length() < kHeaderLength)
        return false;
    // A file that shrinks while it is probed is not an image of this kind.
    try {
        return Validate(*file, Header(*file).bytes);
    } catch (const Pellix::Exception&) {
        return false;
    }
}

bool DiskCopy42Image::Validate(const MappedFile& file, const unsigned char* header) {
    if (header[0] > kNameLength)
        return false;
    if (BigEndian::Read16(header, kPrivateOffset) != kPrivateWord)
        return false;
    uint32_t dataSize = BigEndian::Read32(header, kDataSizeOffset);
    if (dataSize % kBlockSize != 0)
        return false;
    // In 32 bits, 84 + a data size near 4 GiB wraps to a small number and passes.
    if (uint64_t{kHeaderLength} + dataSize > file.length())
        return false;
    if (Checksum(file, kHeaderLength, dataSize) != BigEndian::Read32(header, kDataChecksumOffset))
        Pellix::Log::Error("DiskCopy42Image::Validate: Warning: checksum invalid.\n");
    return true;
}

bool DiskCopy42Image::Validate(MappedFile* file) {
    if (!Validate(file, std::nothrow))
        throw Pellix::Exception("DiskCopy42Image::Validate: Invalid file format.");
    return true;
}

std::shared_ptr<BlockDevice> DiskCopy42Image::Open(MappedFile* file) {
    Validate(file);
    return std::make_shared<DiskCopy42Image>(file);
}

std::shared_ptr<BlockDevice> DiskCopy42Image::Create(const char* path, unsigned long blocks) {
    return Create(path, blocks, "Untitled");
}

std::shared_ptr<BlockDevice> DiskCopy42Image::Create(const char* path, unsigned long blocks,
                                                     const char* name) {
    // The header stores the data size in 32 bits; a larger disk would get a header that
    // describes a different disk than the file holds.
    if (blocks > UINT32_MAX / kBlockSize)
        throw Pellix::Exception("DiskCopy42Image::Create: Too many blocks for a DiskCopy image.");
    if (!name)
        name = "Untitled";
    unsigned dataSize = static_cast<unsigned>(blocks) * kBlockSize;
    auto file = MappedFile::Create(path, static_cast<size_t>(dataSize) + kHeaderLength);

    size_t nameLength = std::strlen(name);
    if (nameLength > kNameLength)
        nameLength = kNameLength;
    unsigned char header[kHeaderLength];
    BigEndian::IOBuffer io(header, sizeof header);
    io.write8(static_cast<unsigned char>(nameLength));
    io.writeBytes(name, static_cast<unsigned>(nameLength));
    io.setOffset(kDataSizeOffset, true);
    io.write32(dataSize);
    io.write32(0); // tag size
    io.write32(0); // data checksum: right for an all-zero data area
    io.write32(0); // tag checksum
    io.write8(DiskFormat(blocks));
    io.write8(FormatByte(blocks));
    io.write16(kPrivateWord);
    file->write(0, header, sizeof header);
    file->sync();
    return std::make_shared<DiskCopy42Image>(file.get());
}

uint32_t DiskCopy42Image::Checksum(const void* data, unsigned long length) {
    if (length & 1)
        return 0;
    return addWords(0, static_cast<const unsigned char*>(data), length);
}

uint32_t DiskCopy42Image::Checksum(const MappedFile& file, size_t offset, unsigned long length) {
    if (length & 1)
        return 0;
    // Copied out in pieces: only a guarded copy may touch the mapping.
    unsigned char piece[16384];
    uint32_t sum = 0;
    for (unsigned long done = 0; done < length;) {
        size_t n = std::min<unsigned long>(sizeof piece, length - done);
        file.read(offset + done, piece, n);
        sum = addWords(sum, piece, n);
        done += n;
    }
    return sum;
}

void DiskCopy42Image::sync() {
    // The checksum reaches the disk with the data it covers (updateChecksum syncs the file
    // after writing it); with no change since the last one, the data alone is synced.
    if (_changed.load() && file()->isValid() && length() >= kHeaderLength) {
        settleChecksum();
    } else {
        std::lock_guard<std::mutex> hold(_settling);
        DiskImage::sync();
    }
}

void DiskCopy42Image::write(unsigned block, const void* buffer) {
    try {
        DiskImage::write(block, buffer);
    } catch (const Pellix::POSIXException&) {
        // A store that failed part way may have changed some of the block; a refusal before
        // any store (a read-only image, a block past the end) throws the plain kind.
        noteChange();
        throw;
    }
    noteChange();
}

std::shared_ptr<BlockCache> DiskCopy42Image::createBlockCache() {
    reserveAll(); // the cache stores into the mapping itself
    return std::make_shared<DiskCopy42Cache>(
        std::static_pointer_cast<DiskCopy42Image>(shared_from_this()),
        static_cast<unsigned char*>(address()) + kHeaderLength);
}

} // namespace Device
