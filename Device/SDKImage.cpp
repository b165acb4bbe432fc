#include "Device/SDKImage.h"

#include "Device/MemoryImage.h"
#include "Device/ProDOSOrderDiskImage.h"
#include "File/MappedFile.h"
#include "NuFX/Archive.h"
#include "NuFX/NuFXException.h"
#include "NuFX/Sink.h"
#include "Pellix/Exception.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace Device {

namespace {

const unsigned char kBinaryIISignature[3] = {0x0A, 0x47, 0x4C};
const unsigned char kNuFXSignature[6] = {0x4E, 0xF5, 0x46, 0xE9, 0x6C, 0xE5};

// The record index and thread index of the first disk-image thread in archive order.
std::pair<uint32_t, uint32_t> FindDiskImageThread(NuFX::Archive* archive) {
    uint32_t count = 0;
    if (NuFX::Error e = archive->recordCount(count))
        throw NuFXException("SDKImage::FindThread: NuGetAttr", e);
    for (uint32_t position = 0; position < count; ++position) {
        uint32_t recordIndex = 0;
        if (NuFX::Error e = archive->recordIndexAt(position, recordIndex))
            throw NuFXException("SDKImage::FindThread: NuGetRecordIdxByPosition", e);
        const NuFX::Record* record = nullptr;
        if (NuFX::Error e = archive->record(recordIndex, record))
            throw NuFXException("SDKImage::FindThread: NuGetRecord", e);
        for (unsigned i = 0; i < record->threadCount(); ++i) {
            const NuFX::Thread* thread = record->threadAt(i);
            if (thread && thread->id() == NuFX::kThreadIDDiskImage)
                return {recordIndex, thread->index};
        }
    }
    throw Pellix::Exception("SDKImage::FindThread: not a disk image");
}

std::shared_ptr<BlockDevice> Extract(NuFX::Archive* archive) {
    std::pair<uint32_t, uint32_t> found = FindDiskImageThread(archive);
    const NuFX::Record* record = nullptr;
    if (NuFX::Error e = archive->record(found.first, record))
        throw NuFXException("SDKImage::Open: NuGetRecord", e);
    const NuFX::Thread* thread = record->threadWithIndex(found.second);
    if (!thread)
        throw NuFXException("SDKImage::Open: NuGetThread", NuFX::kErrThreadNotFound);

    // The size comes from the record, block size times block count, and is all an archive of a
    // few hundred bytes needs to claim terabytes: it is held to what a disk can be first.
    uint64_t size = record->uncompressedSize(*thread);
    std::unique_ptr<MappedFile> image = MemoryImage::Allocate(
        "SDKImage::Open", "the archive's disk image", size, MemoryImage::kDiskLimit);
    std::unique_ptr<NuFX::Sink> sink;
    if (NuFX::Error e = NuFX::Sink::CreateForBuffer(image->address(), image->length(), sink))
        throw NuFXException("SDKImage::Open: NuCreateDataSinkForBuffer", e);
    if (NuFX::Error e = archive->extractThread(found.second, *sink))
        throw NuFXException("SDKImage::Open: NuExtractThread", e);
    image->protect();
    std::shared_ptr<BlockDevice> device = ProDOSOrderDiskImage::Open(image.get());
    std::fprintf(stderr, "Extracted disk image (%llu bytes) into memory\n",
                 static_cast<unsigned long long>(size));
    return device;
}

} // namespace

bool SDKImage::Validate(MappedFile* file, const std::nothrow_t&) {
    if (!file || !file->isValid())
        return false;
    // Copied out of the mapping: a file that shrinks while it is probed is no archive.
    unsigned char start[128 + sizeof kNuFXSignature] = {};
    size_t length = file->length();
    try {
        file->read(0, start, std::min(length, sizeof start));
    } catch (const Pellix::Exception&) {
        return false;
    }
    const unsigned char* p = start;
    if (length >= 128 && std::memcmp(p, kBinaryIISignature, sizeof kBinaryIISignature) == 0) {
        p += 128;
        length -= 128;
    }
    return length >= 7 && std::memcmp(p, kNuFXSignature, sizeof kNuFXSignature) == 0;
}

bool SDKImage::Validate(MappedFile* file) {
    if (!Validate(file, std::nothrow))
        throw Pellix::Exception("SDKImage::Validate: Invalid file format.");
    return true;
}

std::shared_ptr<BlockDevice> SDKImage::Open(const char* path) {
    std::unique_ptr<NuFX::Archive> archive;
    if (NuFX::Error e = NuFX::Archive::OpenReadOnly(path, archive))
        throw NuFXException("SDKImage::Open: NuOpenRO", e);
    return Extract(archive.get());
}

std::shared_ptr<BlockDevice> SDKImage::Open(MappedFile* file) {
    if (!file || !file->isValid())
        throw Pellix::Exception("SDKImage::Open: File not set.");
    std::unique_ptr<NuFX::Archive> archive;
    if (NuFX::Error e = NuFX::Archive::OpenMemory(file->address(), file->length(), archive))
        throw NuFXException("SDKImage::Open: NuOpenRO", e);
    return Extract(archive.get());
}

} // namespace Device
