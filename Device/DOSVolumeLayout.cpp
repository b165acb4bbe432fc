#include "Device/DOSVolumeLayout.h"

#include "DOS/VTOC.h"
#include "Device/HalfBlockDevice.h"
#include "Device/PartitionDevice.h"
#include "Endian/Endian.h"

#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace Device {

namespace {

// The sizes DOS volumes come in: 35, 40 and 50 tracks of 16 sectors, 50 of 32.
struct Geometry {
    unsigned blocks, tracks, sectors;
};
constexpr Geometry kGeometries[] = {{280, 35, 16}, {320, 40, 16}, {400, 50, 16}, {800, 50, 32}};

bool readBlock(BlockDevice& device, uint64_t block, unsigned char* out) {
    if (block >= device.blocks())
        return false;
    try {
        device.read(static_cast<unsigned>(block), out);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A device that is not owned: the layouts are read from a reference.
std::shared_ptr<BlockDevice> borrowed(BlockDevice& device) {
    return std::shared_ptr<BlockDevice>(std::shared_ptr<BlockDevice>(), &device);
}

// The DOS 3.3 finding of a device when it holds a volume that fills it exactly. `sound`
// takes only one whose catalog chain reads whole in the device's own sector order, where that
// is all that tells the order; otherwise a damaged catalog is the reader's to serve around.
std::optional<FileSystemFinding> wholeDOSVolume(BlockDevice& device, bool sound) {
    for (const FileSystemFinding& f : FileSystemProbe::Probe(device, false))
        if (f.fs == FileSystem::DOS33 && f.blocks == device.blocks() &&
            (!sound || (f.damage.empty() && f.order == SectorOrder::AsOpened)))
            return f;
    return std::nullopt;
}

// Whether a ProDOS volume's bitmap marks its block `block` in use; the volume starts at
// `start` of the device.
class ProDOSBitmap {
public:
    ProDOSBitmap(BlockDevice& device, uint64_t start) : _device(device), _start(start) {
        unsigned char b[kBlockSize];
        if (readBlock(device, start + 2, b)) {
            _bitmap = LittleEndian::Read16(b, 0x27);
            _total = LittleEndian::Read16(b, 0x29);
        }
    }
    bool inUse(unsigned block) const {
        unsigned char b[kBlockSize];
        if (block >= _total || !readBlock(_device, _start + _bitmap + block / 4096, b))
            return false;
        return (b[block % 4096 / 8] & (0x80 >> (block % 8))) == 0;
    }

private:
    BlockDevice& _device;
    uint64_t _start;
    unsigned _bitmap = 0, _total = 0;
};

struct Found {
    unsigned offset; // from the start of the run
    unsigned blocks;
    FileSystemFinding finding;
};

// The DOS volumes one after the other in `count` blocks of the device at `start`, of the one
// size and the one alignment that find most: from the first block (as 800K disks hold them) or
// ending at the last (as DOS.MASTER packs them at the end of its ProDOS volume); in the order of
// their blocks. With `bitmap`, only volumes whose VTOC the ProDOS volume there marks in use (a
// VTOC in its free blocks is left from an older use of them).
std::vector<Found> sideBySide(BlockDevice& device, uint64_t start, uint64_t count,
                              const ProDOSBitmap* bitmap) {
    std::vector<Found> best;
    for (const Geometry& g : kGeometries) {
        if (count < g.blocks)
            continue;
        const unsigned vtocBlock = DOS::VTOC::kAddress.track * g.sectors / 2;
        for (const uint64_t first : {uint64_t(0), count % g.blocks}) {
            std::vector<Found> found;
            for (uint64_t offset = first; offset + g.blocks <= count; offset += g.blocks) {
                // A look at the VTOC's fields first: most places of a large volume hold none.
                unsigned char b[kBlockSize];
                if (!readBlock(device, start + offset + vtocBlock, b) || b[0x34] != g.tracks ||
                    b[0x35] != g.sectors || b[0x27] != DOS::VTOC::kPairsPerList)
                    continue;
                if (bitmap && !bitmap->inUse(static_cast<unsigned>(offset + vtocBlock)))
                    continue;
                PartitionDevice run(borrowed(device), static_cast<unsigned>(start + offset),
                                    g.blocks);
                if (std::optional<FileSystemFinding> f = wholeDOSVolume(run, false))
                    found.push_back({static_cast<unsigned>(offset), g.blocks, *f});
            }
            if (found.size() > best.size())
                best = std::move(found);
        }
    }
    return best;
}

bool holdsProDOS(BlockDevice& device, uint64_t start, uint64_t count) {
    for (const FileSystemFinding& f : FileSystemProbe::ProbeRegion(
             device, static_cast<unsigned>(start), static_cast<unsigned>(count)))
        if (f.fs == FileSystem::ProDOS)
            return true;
    return false;
}

// DOS volumes a ProDOS volume holds, as DOS.MASTER places them: more than one, or one that
// does not start where the ProDOS volume does.
std::vector<Found> insideProDOS(BlockDevice& device, uint64_t start, uint64_t count) {
    ProDOSBitmap bitmap(device, start);
    std::vector<Found> found = sideBySide(device, start, count, &bitmap);
    if (found.size() == 1 && found[0].offset == 0)
        found.clear();
    return found;
}

Partition dosPartition(unsigned number, uint64_t start, const Found& f, const char* type,
                       unsigned parent) {
    Partition p;
    p.number = number;
    p.start = start + f.offset;
    p.blocks = p.usable = f.blocks;
    p.type = type;
    p.parent = parent;
    p.findings = {f.finding};
    return p;
}

bool readHalves(BlockDevice& device, PartitionLayout& layout) {
    // Two 400K volumes in the halves of an 800K disk's blocks; its file may be named as DOS
    // order, and then the halves lie in the skewed blocks. The VTOCs lie where the skew moves
    // nothing, so a volume may pass in the wrong order too: the order finding more wins.
    if (device.blocks() != 1600)
        return false;
    std::vector<Partition> best;
    unsigned bestCount = 0;
    for (bool swapped : {false, true}) {
        std::vector<Partition> found;
        unsigned count = 0;
        // Drive 1 is the volume in the second half of each block.
        for (unsigned half : {1u, 0u}) {
            HalfBlockDevice volume(borrowed(device), half, swapped);
            Partition p;
            p.number = static_cast<unsigned>(found.size()) + 1;
            p.blocks = p.usable = volume.blocks();
            p.half = static_cast<int>(half);
            p.swapped = swapped;
            p.type = half ? "OzDOS bytes 256-511" : "OzDOS bytes 0-255";
            // The half device is already in the order chosen: the volume must read so.
            if (std::optional<FileSystemFinding> f = wholeDOSVolume(volume, true)) {
                p.findings = {*f};
                ++count;
            }
            found.push_back(p);
        }
        if (count > bestCount) {
            best = std::move(found);
            bestCount = count;
        }
    }
    if (bestCount == 0)
        return false;
    layout.scheme = FileSystem::DOSHalves;
    layout.partitions = std::move(best);
    return true;
}

} // namespace

bool DOSVolumeLayout::Read(BlockDevice& device, PartitionLayout& layout) {
    const uint64_t total = device.blocks();
    if (holdsProDOS(device, 0, total)) {
        std::vector<Found> found = insideProDOS(device, 0, total);
        if (found.empty())
            return false;
        PartitionLayout dosMaster;
        dosMaster.scheme = FileSystem::DOSMaster;
        Partition whole;
        whole.number = 1;
        whole.blocks = whole.usable = total;
        whole.type = "ProDOS volume";
        // Its first DOS volume may lie where a disk's own is found: it is listed once, as the
        // DOS volume it is.
        for (const FileSystemFinding& f : FileSystemProbe::Probe(device, false))
            if (f.fs == FileSystem::ProDOS)
                whole.findings.push_back(f);
        dosMaster.partitions.push_back(whole);
        for (const Found& f : found)
            dosMaster.partitions.push_back(dosPartition(
                static_cast<unsigned>(dosMaster.partitions.size()) + 1, 0, f, "DOS.MASTER", 1));
        layout = std::move(dosMaster);
        return true;
    }
    std::vector<Found> found = sideBySide(device, 0, total, nullptr);
    if (found.size() >= 2 && found[0].blocks == 800) {
        PartitionLayout pair;
        pair.scheme = FileSystem::DOSPair;
        for (const Found& f : found)
            pair.partitions.push_back(dosPartition(
                static_cast<unsigned>(pair.partitions.size()) + 1, 0, f, "UniDOS/AmDOS", 0));
        layout = std::move(pair);
        return true;
    }
    return readHalves(device, layout);
}

void DOSVolumeLayout::AddNested(BlockDevice& device, PartitionLayout& layout) {
    const size_t tableCount = layout.partitions.size();
    for (size_t i = 0; i < tableCount; ++i) {
        const Partition p = layout.partitions[i];
        if (p.usable == 0 || !FileSystemProbe::Find(p.findings, FileSystem::ProDOS))
            continue;
        for (const Found& f : insideProDOS(device, p.start, p.usable))
            layout.partitions.push_back(
                dosPartition(static_cast<unsigned>(layout.partitions.size()) + 1, p.start, f,
                             "DOS.MASTER", p.number));
    }
}

} // namespace Device
