// Arbitrary bytes as the blocks of a DOS 3.3 disk, through a ProDOS-order image and a DOS-order
// one (so the sectors land in both orders). Whatever opens is listed through the volume, every
// file read whole in the pieces the kernel would ask for, and its attributes read; so is every
// DOS volume of a layout of several found in the bytes, through the device its partition opens.

#include "DOS/DOSVolume.h"
#include "DOS/Disk.h"
#include "Device/BlockDevice.h"
#include "Device/PartitionTable.h"
#include "FS/ReadResult.h"
#include "Pellix/Exception.h"
#include "support/Check.h"
#include "support/ScratchImage.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Enough to cross sectors and lists many times without reading a damaged file of megabytes
// on every input.
constexpr uint64_t kMaxRead = 128 * 1024;
constexpr unsigned kPiece = 4096;

void checkLayout(const DOS::Disk& disk, const DOS::FileEntry& file) {
    FUZZ_CHECK(file.contentOffset() <= 4);
    if (file.error())
        FUZZ_CHECK(file.size() == 0);
    FUZZ_CHECK(file.size() == 0 || file.contentOffset() + file.size() <= file.rawSize());
    FUZZ_CHECK(file.dataSectors().empty() || !file.dataSectors().back().isNull());
    for (const DOS::SectorAddress& s : file.dataSectors())
        FUZZ_CHECK(s.isNull() || disk.contains(s));
    std::set<DOS::SectorAddress> lists;
    for (const DOS::SectorAddress& s : file.listSectors()) {
        FUZZ_CHECK(disk.contains(s));
        FUZZ_CHECK(lists.insert(s).second);
    }
    FUZZ_CHECK(file.dataSectors().size() <= file.listSectors().size() * 122);
}

void readFile(const DOS::Disk& disk, const DOS::FileEntry& file) {
    const bool text = file.contentKind() == DOS::ContentKind::Text;
    const uint64_t end = file.size() < kMaxRead ? file.size() : kMaxRead;
    std::vector<uint8_t> buffer(kPiece + 16), other(kPiece + 16);
    for (uint64_t offset = 0; offset < end; offset += kPiece) {
        std::memset(buffer.data(), 0xA5, buffer.size());
        const size_t got = disk.read(file, buffer.data(), kPiece, offset);
        const uint64_t want = file.size() - offset < kPiece ? file.size() - offset : kPiece;
        FUZZ_CHECK(got == want);
        for (size_t i = got; i < buffer.size(); ++i)
            FUZZ_CHECK(buffer[i] == 0xA5);
        // A byte that follows the pattern was neither read from the disk nor zeroed.
        std::memset(other.data(), 0x5A, other.size());
        FUZZ_CHECK(disk.read(file, other.data(), kPiece, offset) == got);
        FUZZ_CHECK(std::memcmp(buffer.data(), other.data(), got) == 0);
        for (size_t i = 0; text && i < got; ++i) {
            FUZZ_CHECK(buffer[i] < 0x80 && buffer[i] != '\r');
            FUZZ_CHECK(file.randomAccess() || buffer[i] != 0);
        }
    }
    FUZZ_CHECK(disk.read(file, buffer.data(), kPiece, file.size()) == 0);
}

void exerciseVolume(DOS::DOSVolume& volume) {
    auto disk = volume.disk();
    auto root = volume.directory(FS::kRootId);
    FUZZ_CHECK(root->entries().size() <= disk->files().size());
    std::set<std::string> names;
    std::set<FS::NodeId> ids;
    FS::ReadResult result;
    for (const FS::DirectoryEntry& entry : root->entries()) {
        FUZZ_CHECK(!entry.name.empty() && entry.name.find('/') == std::string::npos);
        FUZZ_CHECK(names.insert(entry.name).second);
        FUZZ_CHECK(ids.insert(entry.id).second);
        FUZZ_CHECK(entry.id != FS::kRootId);
        FUZZ_CHECK(root->find(entry.name) == &entry);
        const DOS::FileEntry& file = disk->files().at(entry.position);
        FUZZ_CHECK(DOS::DOSVolume::IdOf(file) == entry.id);
        for (const std::string& name : volume.attributeNames(entry.id)) {
            std::string value;
            auto length = volume.attribute(entry.id, name, &value);
            FUZZ_CHECK(length && *length == value.size());
        }
        if (file.error())
            continue;
        FUZZ_CHECK(volume.info(entry.id).size == file.size());
        try {
            auto open = volume.open(entry.id);
            FUZZ_CHECK(open->size() == file.size());
            // Only the start, and across the first sector edge: the disk's read is the one
            // read over the whole file above.
            open->read(0, 300, result);
            FUZZ_CHECK(result.size() == (file.size() < 300 ? file.size() : 300));
            open->read(file.size(), 10, result);
            FUZZ_CHECK(result.size() == 0);
        } catch (const Pellix::Exception&) {
            // A text file decoded at open reads its sectors, which the device may refuse.
        }
    }
    FS::VolumeStats stats = volume.stats();
    FUZZ_CHECK(stats.freeBlocks <= stats.blocks);
}

void exerciseDisk(const std::shared_ptr<Device::BlockDevice>& device) {
    std::unique_ptr<DOS::DOSVolume> volume;
    try {
        volume = std::make_unique<DOS::DOSVolume>(device, 0);
    } catch (const Pellix::Exception&) {
        return;
    }
    auto disk = volume->disk();
    FUZZ_CHECK(disk->tracks() > 17 && disk->tracks() <= 50);
    FUZZ_CHECK(disk->catalogSectors().size() <= disk->tracks() * disk->sectorsPerTrack());
    for (const DOS::FileEntry& file : disk->files()) {
        FUZZ_CHECK(file.name().size() <= 30);
        checkLayout(*disk, file);
        if (file.error())
            continue;
        try {
            readFile(*disk, file);
        } catch (const Pellix::Exception&) {
            // A sector the device refuses.
        }
    }
    exerciseVolume(*volume);
}

void exercise(const char* path, unsigned type) {
    std::shared_ptr<Device::BlockDevice> device;
    try {
        device = Device::BlockDevice::Open(path, File::ReadOnly, type);
    } catch (const Pellix::Exception&) {
        return;
    }
    if (!device)
        return;
    exerciseDisk(device);
    const Device::PartitionLayout layout = Device::PartitionTable::Read(*device);
    for (const Device::Partition& p : layout.partitions) {
        if (!Device::FileSystemProbe::Find(p.findings, Device::FileSystem::DOS33))
            continue;
        std::shared_ptr<Device::BlockDevice> part = Device::PartitionTable::Open(device, p);
        FUZZ_CHECK(part && part->blocks() <= device->blocks());
        exerciseDisk(part);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::ScratchImage scratch("po");
    scratch.write(data, size, 4096);
    exercise(scratch.path(), Device::kImageTypeProDOSOrder);
    exercise(scratch.path(), Device::kImageTypeDOSOrder);
    return 0;
}
