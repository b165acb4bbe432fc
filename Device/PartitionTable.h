#ifndef PELLIX_DEVICE_PARTITIONTABLE_H
#define PELLIX_DEVICE_PARTITIONTABLE_H

#include "Device/BlockDevice.h"
#include "Device/FileSystemProbe.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace Device {

struct Partition {
    // 1-based, in the order of the table (for a CFFA card, the volume's place on the card).
    unsigned number = 0;
    uint64_t start = 0;
    // As the table gives it; `usable` of them lie inside the image.
    uint64_t blocks = 0;
    uint64_t usable = 0;
    // The table's type ("Apple_PRODOS", "Apple_HFS", ...), or "MicroDrive" / "CFFA" for the
    // layouts that have none; printable ASCII.
    std::string type;
    // The table's own name for the partition (an Apple partition map has one); printable ASCII.
    std::string name;
    // What the partition's blocks hold (volumes only).
    std::vector<FileSystemFinding> findings;
    // A volume in one half of every block of the image (0: bytes 0-255, 1: bytes 256-511),
    // whose blocks are those halves two at a time; -1 for a run of whole blocks. `swapped`:
    // the image's blocks seen in the other 5.25-inch sector order first.
    int half = -1;
    bool swapped = false;
    // The partition whose ProDOS volume holds this DOS volume; 0 for none.
    unsigned parent = 0;
};

struct PartitionLayout {
    // None for a device that holds no layout of several volumes.
    FileSystem scheme = FileSystem::None;
    std::vector<Partition> partitions;
    // Empty when the table is sound; otherwise what is odd about it.
    std::string damage;
};

// The layouts that put several volumes on one hard-disk or card image: the Apple partition map
// (blocks 1 .. n, one entry per block), the MicroDrive table (block 0) and the CFFA card, which
// has no table, only a volume at the start of every 32 MiB; and those of several DOS 3.3 volumes
// on one disk (see DOSVolumeLayout), whose volumes are listed as partitions too, DOS volumes
// inside a ProDOS partition after the table's own.
class PartitionTable {
public:
    // The layout and its partitions; `probe` also looks at what each partition holds.
    static PartitionLayout Read(BlockDevice& device, bool probe = true);

    // The lines `--list` prints: what the layout is (after "IMAGENAME: " when a name is given),
    // the column heads, one line per partition. A device without a layout is listed as one
    // partition, number 1, covering all of it.
    static std::vector<std::string> Listing(BlockDevice& device, const std::string& imageName = "");
    static void PrintListing(std::FILE* out, BlockDevice& device,
                             const std::string& imageName = "");

    // One partition as a device of its own; null when it starts past the device's end.
    static std::shared_ptr<BlockDevice> Open(const std::shared_ptr<BlockDevice>& device,
                                             const Partition& partition);
};

} // namespace Device

#endif
