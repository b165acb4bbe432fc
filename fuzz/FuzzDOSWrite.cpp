// Arbitrary bytes as a writable DOS 3.3 disk and a script of changes: creating, writing,
// shrinking, renaming, retyping and removing files. The script is taken from the end of the
// input, the disk from the rest. A change either goes through or is refused; either way every
// file it did not name must read as before, and after every change the disk must pass the
// check (an engine that takes a disk takes only a sound one).

#include "DOS/Check.h"
#include "DOS/DiskWriter.h"
#include "Device/BlockDevice.h"
#include "Pellix/Exception.h"
#include "support/Check.h"
#include "support/ScratchImage.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned kMaxSteps = 24;
constexpr unsigned kMaxSectors = 300;

// Names that collide, differ in case, or cannot be stored.
const char* const kNames[] = {
    "A",
    "a",
    "HELLO",
    "NOTES",
    "LONG NAME OF THIRTY CHARACTERS",
    "LONG NAME OF THIRTY-ONE CHARS.",
    "",
    "1ST",
    "A,B",
    "TRAIL ",
    "X\x01",
    "B FILE",
};

using Contents = std::map<std::string, std::vector<uint8_t>>;

Contents contentsOf(const DOS::Disk& disk) {
    Contents out;
    for (const DOS::FileEntry& f : disk.files()) {
        std::vector<uint8_t> raw = disk.readRaw(f);
        raw.insert(raw.begin(), f.typeByte());
        out[f.name()] = std::move(raw);
    }
    return out;
}

std::string pickName(FuzzedDataProvider& fdp, const DOS::Disk& disk) {
    if (!disk.files().empty() && fdp.ConsumeBool())
        return disk.files()[fdp.ConsumeIntegralInRange<size_t>(0, disk.files().size() - 1)].name();
    return kNames[fdp.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
}

// One change; the names it may alter go to `touched`.
void step(FuzzedDataProvider& fdp, DOS::DiskWriter& w, std::vector<std::string>& touched) {
    const std::string name = pickName(fdp, *w.disk());
    touched.push_back(name);
    const DOS::FileEntry* file = w.find(name);
    switch (fdp.ConsumeIntegralInRange<unsigned>(0, 4)) {
    case 0:
        w.create(name, fdp.ConsumeIntegral<uint8_t>());
        return;
    case 1: {
        if (!file)
            return;
        const size_t sectors = fdp.ConsumeIntegralInRange<size_t>(0, kMaxSectors);
        std::vector<uint8_t> raw(sectors * 256 -
                                 (sectors ? fdp.ConsumeIntegralInRange<size_t>(0, 255) : 0));
        const uint8_t fill = fdp.ConsumeIntegral<uint8_t>();
        for (size_t i = 0; i < raw.size(); ++i)
            raw[i] = static_cast<uint8_t>(fill + i * 7);
        // Zero sectors now and then, to meet the holes of the file.
        if (fdp.ConsumeBool())
            for (size_t i = 0; i < raw.size(); i += 512)
                std::fill(raw.begin() + i, raw.begin() + std::min(raw.size(), i + 256), 0);
        w.setRaw(DOS::DiskWriter::PlaceOf(*file), raw);
        return;
    }
    case 2: {
        if (!file)
            return;
        const std::string to = pickName(fdp, *w.disk());
        touched.push_back(to);
        w.rename(DOS::DiskWriter::PlaceOf(*file), to);
        return;
    }
    case 3:
        if (file)
            w.setTypeByte(DOS::DiskWriter::PlaceOf(*file), fdp.ConsumeIntegral<uint8_t>());
        return;
    default:
        if (file)
            w.remove(DOS::DiskWriter::PlaceOf(*file));
        return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::ScratchImage scratch("po");
    // The script comes from the end of the input, so whole disks seed this target as they are.
    const size_t scriptSize = size < 64 ? size / 2 : 64;
    FuzzedDataProvider script(data + size - scriptSize, scriptSize);
    scratch.write(data, size - scriptSize, Device::kBlockSize);

    std::shared_ptr<Device::BlockDevice> device;
    std::unique_ptr<DOS::DiskWriter> writer;
    try {
        device = Device::BlockDevice::Open(scratch.path(), File::ReadWrite,
                                           Device::kImageTypeProDOSOrder);
        if (!device)
            return 0;
        writer = std::make_unique<DOS::DiskWriter>(device);
    } catch (const Pellix::Exception&) {
        return 0; // no DOS disk, or one the engine does not take
    }
    for (unsigned i = 0; i < kMaxSteps && script.remaining_bytes() > 0; ++i) {
        const Contents before = contentsOf(*writer->disk());
        std::vector<std::string> touched;
        try {
            step(script, *writer, touched);
        } catch (const Pellix::POSIXException& e) {
            FUZZ_CHECK(e.error() != EIO); // nothing here fails to write
        }
        const Contents after = contentsOf(*writer->disk());
        for (const auto& [name, bytes] : before) {
            bool named = false;
            for (const std::string& t : touched)
                named = named || t == name;
            if (!named)
                FUZZ_CHECK(after.count(name) && after.at(name) == bytes);
        }
        FUZZ_CHECK(DOS::Check::Run(*writer->disk()).sound());
    }
    writer->sync();
    // The changed disk opens again as the engine left it.
    const Contents last = contentsOf(*writer->disk());
    std::shared_ptr<DOS::Disk> again;
    try {
        again = DOS::Disk::Open(device);
    } catch (const Pellix::Exception&) {
        FUZZ_CHECK(!"the changed disk no longer opens");
    }
    FUZZ_CHECK(contentsOf(*again) == last);
    FUZZ_CHECK(DOS::Check::Run(*again).sound());
    return 0;
}
