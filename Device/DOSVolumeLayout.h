#ifndef PELLIX_DEVICE_DOSVOLUMELAYOUT_H
#define PELLIX_DEVICE_DOSVOLUMELAYOUT_H

#include "Device/BlockDevice.h"
#include "Device/PartitionTable.h"

namespace Device {

// The layouts that put several DOS 3.3 volumes on one disk, each found from the volumes' own
// VTOCs (a DOS-order name says nothing of them):
// - two or more volumes one after the other, as an 800K disk holds two 400K volumes of
//   32-sector tracks in blocks 0-799 and 800-1599;
// - two 400K volumes sharing every block of an 800K disk, one in each 256-byte half (the one
//   in bytes 256-511 is drive 1);
// - a ProDOS volume whose blocks, marked in use, hold DOS volumes of 140K, 160K, 200K or 400K
//   one after the other up to its last block (or from its first; the first one's early tracks
//   may then be the ProDOS volume's own); also inside a ProDOS partition of a partitioned image.
class DOSVolumeLayout {
public:
    // The layout of the whole device, or false (and `layout` untouched) when it holds none.
    // A ProDOS volume holding a single DOS volume at its block 0 is no layout: both are found
    // in the whole image, and each daemon serves its own.
    static bool Read(BlockDevice& device, PartitionLayout& layout);

    // The DOS volumes inside the ProDOS partitions of a table already read, as partitions
    // numbered after the table's own (their `parent` is the partition holding them); the
    // partitions' findings must be there.
    static void AddNested(BlockDevice& device, PartitionLayout& layout);
};

} // namespace Device

#endif
