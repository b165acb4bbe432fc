#include "Device/SDKImage.h"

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
#include <unistd.h>
#include <utility>

namespace Device {

namespace {

const unsigned char kBinaryIISignature[3] = {0x0A, 0x47, 0x4C};
const unsigned char kNuFXSignature[6] = {0x4E, 0xF5, 0x46, 0xE9, 0x6C, 0xE5};
const char kTemplate[] = "/tmp/dravn.XXXXXXXX";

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
    char name[sizeof kTemplate];
    std::memcpy(name, kTemplate, sizeof kTemplate);
    std::unique_ptr<NuFX::Archive> archive;
    FILE* stream = nullptr;
    std::unique_ptr<NuFX::Sink> sink;
    bool created = false;

    try {
        if (NuFX::Error e = NuFX::Archive::OpenReadOnly(path, archive))
            throw NuFXException("SDKImage::Open: NuOpenRO", e);
        std::pair<uint32_t, uint32_t> found = FindDiskImageThread(archive.get());

        int fd = ::mkstemp(name);
        if (fd < 0)
            throw Pellix::POSIXException("SDKImage::Open: mkstemp", errno);
        created = true;
        stream = ::fdopen(fd, "w");
        if (!stream) {
            int error = errno;
            ::close(fd);
            throw Pellix::POSIXException("SDKImage::Open: fdopen", error);
        }
        if (NuFX::Error e = NuFX::Sink::CreateForStream(stream, sink))
            throw NuFXException("SDKImage::Open: NuCreateDataSinkForFP", e);
        if (NuFX::Error e = archive->extractThread(found.second, *sink))
            throw NuFXException("SDKImage::Open: NuExtractThread", e);
        std::fprintf(stderr, "Extracted disk image to %s\n", name);

        // A failed final flush would leave a short image that still looks like a disk.
        FILE* s = stream;
        stream = nullptr;
        if (std::fclose(s) != 0)
            throw Pellix::POSIXException("SDKImage::Open: fclose", errno);
        archive.reset();
        sink.reset();
    } catch (...) {
        if (stream)
            std::fclose(stream);
        archive.reset();
        sink.reset();
        // A partial extraction is of no use to anyone; do not leave it behind.
        if (created)
            ::unlink(name);
        throw;
    }

    // The image lives on in the mapping alone: the name goes at once, so that no extracted
    // disk accumulates in /tmp, whatever becomes of the device or the process.
    std::shared_ptr<BlockDevice> device;
    try {
        MappedFile file(name, File::ReadOnly);
        ::unlink(name);
        device = ProDOSOrderDiskImage::Open(&file);
    } catch (...) {
        ::unlink(name);
        throw;
    }
    return device;
}

} // namespace Device
