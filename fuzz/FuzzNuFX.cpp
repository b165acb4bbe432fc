// Arbitrary bytes as a NuFX archive, bare or behind a Binary II header: every record read and
// every thread extracted, the first disk image looked for without keeping records and checked
// against the walk, then the whole as a ShrinkIt disk archive, opened through a mapping of the
// file as a mount opens it, and read.

#include "Device/SDKImage.h"
#include "File/MappedFile.h"
#include "NuFX/Archive.h"
#include "NuFX/Record.h"
#include "NuFX/Sink.h"
#include "Pellix/Exception.h"
#include "support/Check.h"
#include "support/DeviceProbe.h"
#include "support/ScratchImage.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace {

// Records read per input: an archive may announce millions.
constexpr uint32_t kMaxRecords = 64;

void extractEverything(const char* path) {
    std::unique_ptr<NuFX::Archive> archive;
    if (NuFX::Archive::OpenReadOnly(path, archive) != NuFX::kErrNone)
        return;
    FUZZ_CHECK(archive != nullptr);
    uint32_t count = 0;
    if (archive->recordCount(count) != NuFX::kErrNone)
        return;
    // Expanded data is thrown away; the reader checks sizes and CRCs itself.
    FILE* out = std::fopen("/dev/null", "wb");
    FUZZ_CHECK(out != nullptr);
    std::unique_ptr<NuFX::Sink> sink;
    FUZZ_CHECK(NuFX::Sink::CreateForStream(out, sink) == NuFX::kErrNone);
    for (uint32_t position = 0; position < count && position < kMaxRecords; ++position) {
        uint32_t index = 0;
        if (archive->recordIndexAt(position, index) != NuFX::kErrNone)
            break;
        const NuFX::Record* record = nullptr;
        if (archive->record(index, record) != NuFX::kErrNone)
            break;
        FUZZ_CHECK(record != nullptr);
        for (unsigned t = 0; t < record->threadCount(); ++t) {
            const NuFX::Thread* thread = record->threadAt(t);
            FUZZ_CHECK(thread != nullptr);
            FUZZ_CHECK(record->threadWithIndex(thread->index) == thread);
            record->uncompressedSize(*thread);
            archive->extractThread(thread->index, *sink);
        }
        FUZZ_CHECK(record->threadAt(record->threadCount()) == nullptr);
    }
    // A thread index that no record has.
    archive->extractThread(0, *sink);
    std::fclose(out);
}

// The first disk-image thread, as the device finds it, is the first a walk through the records
// finds, with the same numbering and place in the file.
void findAgreesWithTheWalk(const char* path) {
    std::unique_ptr<NuFX::Archive> walked, searched;
    if (NuFX::Archive::OpenReadOnly(path, walked) != NuFX::kErrNone)
        return;
    FUZZ_CHECK(NuFX::Archive::OpenReadOnly(path, searched) == NuFX::kErrNone);
    const NuFX::Record* record = nullptr;
    const NuFX::Thread* thread = nullptr;
    NuFX::Error found = searched->findThread(NuFX::kThreadIDDiskImage, record, thread);
    FUZZ_CHECK((found == NuFX::kErrNone) == (record != nullptr && thread != nullptr));
    uint32_t count = 0;
    walked->recordCount(count);
    for (uint32_t position = 0; position < count && position < kMaxRecords; ++position) {
        uint32_t index = 0;
        const NuFX::Record* r = nullptr;
        if (walked->recordIndexAt(position, index) != NuFX::kErrNone ||
            walked->record(index, r) != NuFX::kErrNone) {
            // The search met the same damage, at the latest.
            FUZZ_CHECK(found != NuFX::kErrNone);
            return;
        }
        for (unsigned t = 0; t < r->threadCount(); ++t)
            if (r->threadAt(t)->id() == NuFX::kThreadIDDiskImage) {
                FUZZ_CHECK(found == NuFX::kErrNone);
                FUZZ_CHECK(record->index() == r->index());
                FUZZ_CHECK(thread->index == r->threadAt(t)->index);
                FUZZ_CHECK(thread->offset == r->threadAt(t)->offset);
                return;
            }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::ScratchImage scratch("sdk");
    scratch.write(data, size);
    extractEverything(scratch.path());
    findAgreesWithTheWalk(scratch.path());
    try {
        // The extracted disk is memory of its own; it goes with the device.
        MappedFile mapped(scratch.path(), File::ReadOnly, std::nothrow);
        if (mapped.isValid()) {
            std::shared_ptr<Device::BlockDevice> device =
                Device::SDKImage::Open(&mapped, scratch.path());
            if (device)
                fuzz::probeDevice(*device, 0);
        }
    } catch (const Pellix::Exception&) {
    }
    return 0;
}
