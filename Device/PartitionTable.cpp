#include "Device/PartitionTable.h"

#include "Device/DOSVolumeLayout.h"
#include "Device/HalfBlockDevice.h"
#include "Device/PartitionDevice.h"
#include "Endian/Endian.h"
#include "Pellix/Printable.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <strings.h>

namespace Device {

namespace {

// A CFFA card holds a volume at the start of every 32 MiB, at most eight of them.
constexpr unsigned kCFFAStride = 65536;
constexpr unsigned kCFFAVolumes = 8;
// Maps are often made larger than their entries need; nothing real has more entries.
constexpr unsigned kMaxMapEntries = 256;

// Turns a block past the end or a failed read into false, so that the table readers take an
// unreadable block for "no table here" instead of passing an exception on.
bool readBlock(BlockDevice& device, unsigned block, unsigned char* out) {
    if (block >= device.blocks())
        return false;
    try {
        device.read(block, out);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A fixed-size text field: up to the first NUL, printable ASCII, anything else as '?'.
std::string field(const unsigned char* bytes, size_t length) {
    // The length test comes first in the loop, so a field filled to its last byte with no NUL is
    // never read beyond its end.
    std::string s;
    for (size_t i = 0; i < length && bytes[i]; ++i)
        s += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '?';
    return s;
}

void place(Partition& p, unsigned deviceBlocks, std::string& damage) {
    // With 400 device blocks, a partition of 500 from block 100 gets usable 300 and "ends past the
    // image"; one from block 400 gets 0 and "lies past the image". Testing the start first keeps
    // the subtraction from wrapping. An entry of 0 blocks is never damage, since 0 is not less
    // than 0.
    p.usable = p.start >= deviceBlocks ? 0 : std::min<uint64_t>(p.blocks, deviceBlocks - p.start);
    if (p.usable < p.blocks) {
        if (!damage.empty())
            damage += "; ";
        damage += "partition " + std::to_string(p.number) +
                  (p.usable ? " ends past the image" : " lies past the image");
    }
}

// Fills the layout while it walks the map, and decides only afterwards whether the map is
// believable. The entry count is taken from block 1 alone; the counts repeated in later entries
// are not compared.
bool readAPM(BlockDevice& device, PartitionLayout& layout) {
    unsigned char b[kBlockSize];
    if (!readBlock(device, 1, b) || BigEndian::Read16(b, 0) != 0x504D)
        return false;
    uint32_t entries = BigEndian::Read32(b, 4);
    if (BigEndian::Read16(b, 2) != 0 || entries == 0)
        return false;
    // An unreadable or unmarked block 0 does not reject the map yet; an entry for the map itself
    // can still vouch for it below.
    unsigned char ddr[kBlockSize];
    bool described = readBlock(device, 0, ddr) && BigEndian::Read16(ddr, 0) == 0x4552;
    unsigned total = device.blocks();
    // Every entry repeats the map's size; the first block that is no entry ends the map.
    uint32_t limit = std::min<uint32_t>(entries, kMaxMapEntries);
    for (uint32_t i = 0; i < limit; ++i) {
        // Entry 0 is already in b from the checks above, so reading starts with the second entry,
        // at block 2.
        if (i > 0 && (!readBlock(device, 1 + i, b) || BigEndian::Read16(b, 0) != 0x504D))
            break;
        Partition p;
        p.number = i + 1;
        p.start = BigEndian::Read32(b, 8);
        p.blocks = BigEndian::Read32(b, 12);
        p.name = field(b + 0x10, 32);
        p.type = field(b + 0x30, 32);
        place(p, total, layout.damage);
        layout.partitions.push_back(p);
    }
    // Two letters are a weak sign: a map also needs the driver descriptor before it or an entry
    // for itself, which every map has.
    bool mapsItself = false;
    for (const Partition& p : layout.partitions)
        mapsItself = mapsItself || ::strcasecmp(p.type.c_str(), "Apple_partition_map") == 0;
    if (!described && !mapsItself) {
        // Partitions and damage were added during the walk. They must go, because readCFFA appends
        // to this same layout if it is tried later.
        layout = PartitionLayout{};
        return false;
    }
    layout.scheme = FileSystem::PartitionMap;
    return true;
}

// Gathers everything in locals and hands it over only on success, so a rejected table leaves the
// layout as it was.
bool readMicroDrive(BlockDevice& device, PartitionLayout& layout) {
    unsigned char b[kBlockSize];
    if (!readBlock(device, 0, b) || LittleEndian::Read16(b, 0) != 0xCCCA)
        return false;
    unsigned first = b[0x0C], second = b[0x0D];
    // Eight is also what the arrays have room for: eight 4-byte starts from 0x20 end at 0x40,
    // where the sizes begin, and those from 0x80 end at 0xA0.
    if (first > 8 || second > 8 || first + second == 0)
        return false;
    std::vector<Partition> found;
    std::string damage;
    unsigned total = device.blocks();
    auto add = [&](unsigned startOffset, unsigned sizeOffset, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            Partition p;
            // Numbering runs on across both calls of add: with two entries in the first group, the
            // second group begins at 3. Empty entries are kept and take a number too.
            p.number = static_cast<unsigned>(found.size()) + 1;
            p.start = LittleEndian::Read32(b, startOffset + 4 * i);
            // The top byte of a size switches drives in a two-drive set-up.
            p.blocks = LittleEndian::Read32(b, sizeOffset + 4 * i) & 0x00FFFFFF;
            p.type = "MicroDrive";
            place(p, total, damage);
            found.push_back(p);
        }
    };
    add(0x20, 0x40, first);
    add(0x80, 0xA0, second);
    // Block 0 holds the table itself, so an entry that starts there or has no blocks is no
    // evidence. One entry with both values above 0 is enough to accept the table.
    bool any = false;
    for (const Partition& p : found)
        any = any || (p.blocks > 0 && p.start > 0);
    if (!any)
        return false;
    layout.scheme = FileSystem::MicroDrive;
    layout.partitions = std::move(found);
    layout.damage = damage;
    return true;
}

// Only ProDOS and HFS count here; any other finding in the region leaves the place without a card
// volume.
bool holdsCardVolume(BlockDevice& device, unsigned start) {
    for (const FileSystemFinding& f : FileSystemProbe::ProbeRegion(device, start, kCFFAStride))
        if (f.fs == FileSystem::ProDOS || f.fs == FileSystem::HFS)
            return true;
    return false;
}

bool readCFFA(BlockDevice& device, PartitionLayout& layout) {
    unsigned total = device.blocks();
    // With no table, only volumes at the first two places make a card: a lone volume is just a
    // volume, whatever follows it.
    if (total <= kCFFAStride || !holdsCardVolume(device, 0) ||
        !holdsCardVolume(device, kCFFAStride))
        return false;
    // Finds the last place that holds a volume, without stopping at a gap. If places 0, 1 and 3
    // hold one, last is 3 and place 2 is listed as well, which keeps each number equal to the
    // place on the card plus one.
    unsigned last = 1;
    for (unsigned k = 2; k < kCFFAVolumes && uint64_t(k) * kCFFAStride < total; ++k)
        if (holdsCardVolume(device, k * kCFFAStride))
            last = k;
    for (unsigned k = 0; k <= last; ++k) {
        Partition p;
        p.number = k + 1;
        p.start = uint64_t(k) * kCFFAStride;
        // The last place may be short: on a device of 200000 blocks, place 3 starts at 196608 and
        // gets 3392 blocks. As the size is already cut here, place reports no damage for a card.
        p.blocks = std::min<uint64_t>(kCFFAStride, total - p.start);
        p.type = "CFFA";
        place(p, total, layout.damage);
        layout.partitions.push_back(p);
    }
    layout.scheme = FileSystem::CFFA;
    return true;
}

std::string holds(const std::vector<FileSystemFinding>& findings) {
    std::string s;
    for (const FileSystemFinding& f : findings) {
        if (!s.empty())
            s += "+";
        s += FileSystemProbe::Name(f.fs);
    }
    return s.empty() ? "-" : s;
}

// The first finding that can be labelled wins. A name goes before a number, and the DOS file
// systems without a name are shown by their volume number.
std::string volumeOf(const std::vector<FileSystemFinding>& findings) {
    for (const FileSystemFinding& f : findings) {
        if (!f.volumeName.empty())
            return f.volumeName;
        if (f.fs == FileSystem::DOS33 || f.fs == FileSystem::DOS32)
            return "volume " + std::to_string(f.volumeNumber);
    }
    return "";
}

// Pads but never cuts: a type longer than its column pushes the rest of the line to the right.
std::string padded(std::string s, size_t width) {
    if (s.size() < width)
        s.append(width - s.size(), ' ');
    return s;
}

std::string right(const std::string& s, size_t width) {
    return s.size() < width ? std::string(width - s.size(), ' ') + s : s;
}

} // namespace

PartitionLayout PartitionTable::Read(BlockDevice& device, bool probe) {
    PartitionLayout layout;
    if (!readAPM(device, layout) && !readMicroDrive(device, layout) && !readCFFA(device, layout)) {
        // Its volumes come probed.
        DOSVolumeLayout::Read(device, layout);
        return layout;
    }
    if (probe) {
        for (Partition& p : layout.partitions)
            if (p.usable)
                p.findings = FileSystemProbe::ProbeRegion(device, static_cast<unsigned>(p.start),
                                                          static_cast<unsigned>(p.usable));
        DOSVolumeLayout::AddNested(device, layout);
    }
    return layout;
}

std::vector<std::string> PartitionTable::Listing(BlockDevice& device,
                                                 const std::string& imageName) {
    PartitionLayout layout = Read(device, true);
    std::vector<std::string> lines;
    std::string prefix = Pellix::Printable(imageName);
    if (!prefix.empty())
        prefix += ": ";
    if (layout.scheme == FileSystem::None) {
        Partition whole;
        whole.number = 1;
        whole.blocks = whole.usable = device.blocks();
        whole.type = "-";
        whole.findings = FileSystemProbe::Probe(device, false);
        layout.partitions.push_back(whole);
        lines.push_back(prefix + "no partition table: the whole image is one volume");
    } else {
        size_t n = 0, nested = 0;
        for (const Partition& p : layout.partitions)
            ++(p.parent && layout.scheme != FileSystem::DOSMaster ? nested : n);
        std::string line = prefix + FileSystemProbe::Name(layout.scheme) + ", " +
                           std::to_string(n) + (n == 1 ? " partition" : " partitions");
        if (nested)
            line += " and " + std::to_string(nested) + " DOS 3.3 volume" +
                    (nested == 1 ? "" : "s") + " inside them";
        lines.push_back(line);
    }
    lines.push_back("   #       start      blocks  type                  holds          volume");
    for (const Partition& p : layout.partitions) {
        std::string line = right(std::to_string(p.number), 4) + "  " +
                           right(std::to_string(p.start), 10) + "  " +
                           right(std::to_string(p.blocks), 10) + "  " + padded(p.type, 20) + "  " +
                           padded(holds(p.findings), 13) + "  " + volumeOf(p.findings);
        if (p.parent)
            line += "  (inside partition " + std::to_string(p.parent) + ")";
        if (p.usable == 0 && p.blocks > 0)
            line += "  (past the image's end)";
        else if (p.usable < p.blocks)
            line += "  (" + std::to_string(p.usable) + " blocks in the image)";
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

void PartitionTable::PrintListing(std::FILE* out, BlockDevice& device,
                                  const std::string& imageName) {
    for (const std::string& line : Listing(device, imageName))
        std::fprintf(out, "%s\n", line.c_str());
}

std::shared_ptr<BlockDevice> PartitionTable::Open(const std::shared_ptr<BlockDevice>& device,
                                                  const Partition& partition) {
    if (!device || partition.usable == 0 || partition.start >= device->blocks())
        return {};
    if (partition.half >= 0)
        return std::make_shared<HalfBlockDevice>(device, static_cast<unsigned>(partition.half),
                                                 partition.swapped);
    return std::make_shared<PartitionDevice>(device, static_cast<unsigned>(partition.start),
                                             static_cast<unsigned>(partition.usable));
}

} // namespace Device
