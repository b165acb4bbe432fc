// Arbitrary bytes as a writable Pascal volume and a script of changes: creating, writing,
// truncating, renaming, copying and removing files, text written through TextWriter, files
// moved to make room, and compaction. The script is taken from the end of the input, the
// volume from the rest. After every change, done or refused, the directory must still be in
// order and every file it did not touch must read as before; at the end the volume must load
// again from the device with the same files, and a volume the check found sound must still be.

#include "Device/BlockDevice.h"
#include "Pascal/Check.h"
#include "Pascal/FileEntry.h"
#include "Pascal/TextWriter.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Exception.h"
#include "support/Check.h"
#include "support/ScratchImage.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned kMaxSteps = 24;
constexpr unsigned kMaxWrite = 3000;

// Names that collide with each other, differ in case, or cannot be stored.
const char* const kNames[] = {
    "A",
    "a",
    "B.TEXT",
    "b.text",
    "C.DATA",
    "SYSTEM.PASCAL",
    "FIFTEEN.LETTERS",
    "SIXTEEN.LETTERSX",
    "",
    "A/B",
    "A B",
    "A=B",
    "?",
    "$",
    "X:Y",
    "NOTES.TEXT",
};

struct Layout {
    std::string name;
    unsigned first, last, kind;
};

std::vector<Layout> layoutOf(const Pascal::VolumeEntry& volume) {
    std::vector<Layout> out;
    for (unsigned i = 0; i < volume.fileCount(); ++i) {
        std::shared_ptr<Pascal::FileEntry> f = volume.fileAtIndex(i);
        FUZZ_CHECK(f != nullptr);
        out.push_back({f->name(), f->firstBlock(), f->lastBlock(), f->fileKind()});
    }
    return out;
}

// What every change must keep: at most 77 files, in ascending runs that do not overlap, inside
// the volume, after the directory.
void checkDirectory(const Pascal::VolumeEntry& volume) {
    FUZZ_CHECK(volume.fileCount() <= Pascal::VolumeEntry::kMaxFiles);
    FUZZ_CHECK(volume.fileAtIndex(volume.fileCount()) == nullptr);
    unsigned end = volume.lastBlock();
    for (const Layout& f : layoutOf(volume)) {
        FUZZ_CHECK(f.first >= end);
        FUZZ_CHECK(f.last >= f.first);
        FUZZ_CHECK(f.last <= volume.volumeBlocks());
        end = f.last;
    }
    FUZZ_CHECK(volume.maxContiguousBlocks() <= volume.freeBlocks(true));
}

std::string pickName(FuzzedDataProvider& fdp, const Pascal::VolumeEntry& volume) {
    switch (fdp.ConsumeIntegralInRange<unsigned>(0, 2)) {
    case 0:
        return kNames[fdp.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
    case 1:
        if (volume.fileCount() > 0) {
            unsigned i = fdp.ConsumeIntegralInRange<unsigned>(0, volume.fileCount() - 1);
            return volume.fileAtIndex(i)->name();
        }
        return "A";
    default:
        return fdp.ConsumeRandomLengthString(17);
    }
}

std::shared_ptr<Pascal::FileEntry> pickFile(FuzzedDataProvider& fdp,
                                            const Pascal::VolumeEntry& volume) {
    if (volume.fileCount() == 0)
        return nullptr;
    return volume.fileAtIndex(fdp.ConsumeIntegralInRange<unsigned>(0, volume.fileCount() - 1));
}

void writeData(FuzzedDataProvider& fdp, Pascal::FileEntry& file) {
    const unsigned size = fdp.ConsumeIntegralInRange<unsigned>(0, kMaxWrite);
    const unsigned limit = file.maxFileSize() + 1024;
    const unsigned offset = fdp.ConsumeIntegralInRange<unsigned>(0, limit);
    std::vector<uint8_t> data(size + 1);
    for (unsigned i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(i * 31 + offset);
    const bool text = file.fileKind() == Pascal::kTextKind;
    if (fdp.ConsumeBool())
        if (auto volume = file.parent().lock())
            volume->makeRoom(file, uint64_t(offset) + size);
    int written = file.write(data.data(), size, offset);
    if (text || size == 0)
        return;
    FUZZ_CHECK(static_cast<unsigned>(written) == size);
    // What was written reads back.
    std::vector<uint8_t> back(size + 1, 0xA5);
    FUZZ_CHECK(file.read(back.data(), size, offset) == size);
    FUZZ_CHECK(std::memcmp(back.data(), data.data(), size) == 0);
    FUZZ_CHECK(file.fileSize() >= offset + size);
}

void writeText(FuzzedDataProvider& fdp, Pascal::FileEntry& file) {
    Pascal::TextWriter writer;
    const unsigned lines = fdp.ConsumeIntegralInRange<unsigned>(0, 40);
    for (unsigned i = 0; i < lines; ++i) {
        std::string line = fdp.ConsumeRandomLengthString(1100);
        try {
            writer.writeLine(line.c_str(), static_cast<unsigned>(line.size()));
        } catch (const Pellix::Exception&) {
            // Too long for a page: the writer is unchanged.
        }
    }
    const unsigned blocks = writer.blocks();
    FUZZ_CHECK(blocks >= 2);
    for (unsigned b = 0; b < blocks; ++b)
        FUZZ_CHECK(writer.data(b) != nullptr);
    FUZZ_CHECK(writer.data(blocks) == nullptr);
    int written = file.write(writer);
    FUZZ_CHECK(static_cast<unsigned>(written) == (blocks + 1) / 2 * 1024);
}

// Runs one change; `touched` is set, before anything changes, to the file whose contents it may
// change, if any.
void step(FuzzedDataProvider& fdp, Pascal::VolumeEntry& volume, const Pascal::FileEntry*& touched) {
    switch (fdp.ConsumeIntegralInRange<unsigned>(0, 9)) {
    case 0:
        volume.create(pickName(fdp, volume).c_str(), fdp.ConsumeIntegralInRange<unsigned>(0, 300));
        return;
    case 1:
        volume.unlink(pickName(fdp, volume).c_str());
        return;
    case 2: {
        std::string from = pickName(fdp, volume);
        volume.rename(from.c_str(), pickName(fdp, volume).c_str());
        return;
    }
    case 3: {
        std::string from = pickName(fdp, volume);
        std::string to = pickName(fdp, volume);
        // A target that takes the copy in place is the one file that changes.
        touched = volume.fileByName(to.c_str()).get();
        volume.copy(from.c_str(), to.c_str());
        return;
    }
    case 4: {
        const unsigned free = volume.freeBlocks(true);
        const unsigned run = volume.maxContiguousBlocks();
        volume.krunch();
        // Compaction moves files; it never loses or takes free space, nor splits a run.
        FUZZ_CHECK(volume.freeBlocks(true) == free);
        FUZZ_CHECK(volume.maxContiguousBlocks() >= run);
        return;
    }
    case 5:
    case 6:
        if (auto file = pickFile(fdp, volume)) {
            touched = file.get();
            writeData(fdp, *file);
            return;
        }
        return;
    case 7:
        if (auto file = pickFile(fdp, volume)) {
            touched = file.get();
            file->truncate(fdp.ConsumeIntegralInRange<unsigned>(0, file->maxFileSize() + 600));
            return;
        }
        return;
    case 8:
        if (auto file = pickFile(fdp, volume)) {
            touched = file.get();
            writeText(fdp, *file);
            return;
        }
        return;
    default:
        if (auto file = pickFile(fdp, volume)) {
            // A new kind reads differently (text is decoded).
            touched = file.get();
            file->setFileKind(fdp.ConsumeIntegralInRange<unsigned>(0, 15));
            return;
        }
        return;
    }
}

// Every file's contents as a reader sees them, by entry.
using Contents = std::vector<std::pair<std::shared_ptr<Pascal::FileEntry>, std::string>>;

Contents contentsOf(const Pascal::VolumeEntry& volume) {
    Contents out;
    for (unsigned i = 0; i < volume.fileCount(); ++i) {
        std::shared_ptr<Pascal::FileEntry> f = volume.fileAtIndex(i);
        std::string bytes(f->fileSize(), '\0');
        if (!bytes.empty())
            bytes.resize(f->read(reinterpret_cast<uint8_t*>(&bytes[0]),
                                 static_cast<unsigned>(bytes.size()), 0));
        out.emplace_back(std::move(f), std::move(bytes));
    }
    return out;
}

// No change loses or alters the data of a file it was not asked to change: compaction moves
// runs, creation and removal shift entries, and every file reads as it did.
void checkUntouched(const Pascal::VolumeEntry& volume, const Contents& before,
                    const Pascal::FileEntry* touched) {
    Contents after = contentsOf(volume);
    for (const auto& [file, bytes] : before) {
        if (file.get() == touched)
            continue;
        for (const auto& [still, now] : after)
            if (still == file)
                FUZZ_CHECK(now == bytes);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::ScratchImage scratch("po");
    // The script comes from the end of the input, so whole volumes seed this target as they are.
    const size_t scriptSize = size < 64 ? size / 2 : 64;
    FuzzedDataProvider script(data + size - scriptSize, scriptSize);
    scratch.write(data, size - scriptSize, Device::kBlockSize);

    std::shared_ptr<Device::BlockDevice> device;
    std::shared_ptr<Pascal::VolumeEntry> volume;
    try {
        device = Device::BlockDevice::Open(scratch.path(), File::ReadWrite,
                                           Device::kImageTypeProDOSOrder);
        if (!device)
            return 0;
        volume = Pascal::VolumeEntry::Open(device);
    } catch (const Pellix::Exception&) {
        return 0;
    }
    checkDirectory(*volume);
    const bool sound = Pascal::Check::Run(*device).sound();
    try {
        for (unsigned i = 0; i < kMaxSteps && script.remaining_bytes() > 0; ++i) {
            Contents before = contentsOf(*volume);
            const Pascal::FileEntry* touched = nullptr;
            try {
                step(script, *volume, touched);
            } catch (const Pellix::POSIXException& e) {
                // A refusal; EIO is a device that refused a block (a volume longer than its
                // image), after which the engine takes no more changes and its picture of the
                // volume may be ahead of the image.
                FUZZ_CHECK(e.error() != 0);
                if (e.error() == EIO)
                    return 0;
            }
            checkDirectory(*volume);
            checkUntouched(*volume, before, touched);
        }
        volume->sync();
    } catch (const Pellix::Exception&) {
        // A file past the device's end cannot be read: nothing more to compare.
        return 0;
    }

    // The changed volume loads again with the same files.
    std::vector<Layout> before = layoutOf(*volume);
    volume.reset();
    std::shared_ptr<Pascal::VolumeEntry> again;
    try {
        again = Pascal::VolumeEntry::Open(device);
    } catch (const Pellix::Exception&) {
        FUZZ_CHECK(!"the changed volume no longer loads");
    }
    std::vector<Layout> after = layoutOf(*again);
    if (sound)
        FUZZ_CHECK(Pascal::Check::Run(*device).sound());
    FUZZ_CHECK(after.size() == before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        FUZZ_CHECK(after[i].name == before[i].name);
        FUZZ_CHECK(after[i].first == before[i].first && after[i].last == before[i].last);
        FUZZ_CHECK(after[i].kind == before[i].kind);
    }
    return 0;
}
