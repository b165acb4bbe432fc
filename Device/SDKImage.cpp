#include "Device/SDKImage.h"

#include "Device/MemoryImage.h"
#include "Device/ProDOSOrderDiskImage.h"
#include "File/MappedFile.h"
#include "NuFX/Archive.h"
#include "NuFX/NuFXException.h"
#include "NuFX/Sink.h"
#include "Pellix/Exception.h"
#include "Pellix/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace Device {

namespace {

const unsigned char kBinaryIISignature[3] = {0x0A, 0x47, 0x4C};
const unsigned char kNuFXSignature[6] = {0x4E, 0xF5, 0x46, 0xE9, 0x6C, 0xE5};

// The daemons show what() alone: it names the file, the problem, and where it lies.
[[noreturn]] void Refuse(const char* name, NuFX::Error error, const std::string& detail) {
    std::string message = std::string("SDKImage::Open: ") + (name ? name : "the archive") + ": " +
                          NuFX::ErrorText(error);
    if (!detail.empty())
        message += " (" + detail + ")";
    throw NuFXException(message.c_str(), error);
}

// The first disk-image thread in archive order, extracted. Nothing else of the archive is
// read but the headers before it.
std::shared_ptr<BlockDevice> Extract(NuFX::Archive& archive, const char* name) {
    const NuFX::Record* record = nullptr;
    const NuFX::Thread* thread = nullptr;
    NuFX::Error e = archive.findThread(NuFX::kThreadIDDiskImage, record, thread);
    if (e == NuFX::kErrThreadNotFound)
        // Not damage but an archive of another kind than a disk's: EMEDIUMTYPE says so.
        throw Pellix::POSIXException("SDKImage::FindThread: a ShrinkIt archive of files, not of a "
                                     "disk image: extract them with nulib2 -x",
                                     EMEDIUMTYPE);
    if (e)
        Refuse(name, e, archive.errorDetail());

    // The size comes from the record, block size times block count, and is all an archive of a
    // few hundred bytes needs to claim terabytes: it is held to what a disk can be first.
    uint64_t size = record->uncompressedSize(*thread);
    MemoryImage::CheckClaim("SDKImage::Open", "the archive's disk image", size,
                            MemoryImage::kDiskLimit);
    // Then what the thread stores, before room is made for the disk.
    if ((e = archive.checkThread(*record, *thread)))
        Refuse(name, e, archive.errorDetail());
    // Compressed data are held whole while they expand: both must fit in the memory there is.
    if (thread->format != NuFX::kFormatUncompressed)
        MemoryImage::CheckClaim("SDKImage::Open",
                                "the archive's disk image with its compressed data",
                                size + thread->compressedEOF, UINT64_MAX);
    std::unique_ptr<MappedFile> image = MemoryImage::Allocate(
        "SDKImage::Open", "the archive's disk image", size, MemoryImage::kDiskLimit);
    std::unique_ptr<NuFX::Sink> sink;
    if ((e = NuFX::Sink::CreateForBuffer(image->address(), image->length(), sink)))
        Refuse(name, e, "");
    if ((e = archive.extractThread(*record, *thread, *sink)))
        Refuse(name, e, archive.errorDetail());
    image->protect();
    std::shared_ptr<BlockDevice> device = ProDOSOrderDiskImage::Open(image.get());
    Pellix::Log::Error("Extracted disk image (%llu bytes) into memory\n",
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
    std::string detail;
    if (NuFX::Error e = NuFX::Archive::OpenReadOnly(path, archive, &detail))
        Refuse(path, e, detail);
    return Extract(*archive, path);
}

std::shared_ptr<BlockDevice> SDKImage::Open(MappedFile* file, const char* name) {
    if (!file || !file->isValid())
        throw Pellix::Exception("SDKImage::Open: File not set.");
    std::unique_ptr<NuFX::Archive> archive;
    std::string detail;
    if (NuFX::Error e = NuFX::Archive::Open(*file, archive, &detail))
        Refuse(name, e, detail);
    return Extract(*archive, name);
}

} // namespace Device
