#ifndef PELLIX_DEVICE_FILESYSTEMPROBE_H
#define PELLIX_DEVICE_FILESYSTEMPROBE_H

#include "Device/BlockDevice.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Device {

// What a device, or one region of it, holds.
enum class FileSystem {
    None,
    ProDOS,
    Pascal,
    DOS33,
    DOS32,
    CPM,
    HFS,
    // Layouts of several volumes on one device.
    PartitionMap, // Apple partition map
    MicroDrive,   // MicroDrive card: a table in block 0
    CFFA,         // CFFA card: volumes every 32 MiB, no table
    DOSPair,      // two 400K DOS 3.3 volumes one after the other (UniDOS, AmDOS)
    DOSHalves,    // two 400K DOS 3.3 volumes in the halves of every block (OzDOS)
    DOSMaster,    // a ProDOS volume holding DOS 3.3 volumes in its blocks (DOS.MASTER)
};

// Whether the sectors were found in the order the container gave them, or only in the other
// 5.25-inch order (see SectorSwapDevice): a DOS-order image named as ProDOS order, or the
// reverse.
enum class SectorOrder { AsOpened, Swapped };

struct FileSystemFinding {
    FileSystem fs = FileSystem::None;
    SectorOrder order = SectorOrder::AsOpened;
    // Printable ASCII only (anything else became '?'); empty when the volume has no name.
    std::string volumeName;
    // The DOS volume number; 0 for the others.
    unsigned volumeNumber = 0;
    // The size the volume or layout declares, in blocks; 0 when it declares none.
    uint64_t blocks = 0;
    // Empty when every structural check passed; otherwise what looks damaged. A damaged volume
    // is still that file system: its reader gives the details.
    std::string damage;
};

// Tells from the structures on a device which file systems it holds, with the checks a careful
// reader makes before trusting a volume: signatures and fields that only that file system
// writes there, so that neither junk nor another file system passes. A disk may hold more than
// one (DOS 3.3 beside ProDOS, Pascal or CP/M on one floppy), and every one found is reported.
// A block that cannot be read counts as "not there": the probe never throws.
//
// DOS 3.3 is what DOS::VTOC::Find takes, the test the DOS reader opens a disk by: 16-sector
// disks of 18 to 50 tracks and volumes of 32-sector tracks (400K at 50). A 13-sector (DOS 3.2)
// disk is no whole number of blocks and is named from its file by FileSignature.
class FileSystemProbe {
public:
    // Layouts first (partition map, MicroDrive, CFFA), then volumes in the order of the enum.
    // `layouts` false looks for volumes only (used for one partition of a layout).
    static std::vector<FileSystemFinding> Probe(BlockDevice& device, bool layouts = true);

    // The finding of that file system, or null.
    static const FileSystemFinding* Find(const std::vector<FileSystemFinding>& findings,
                                         FileSystem fs);
    // The first layout finding, or null.
    static const FileSystemFinding* Layout(const std::vector<FileSystemFinding>& findings);
    static bool IsLayout(FileSystem fs);

    // "ProDOS", "Apple Pascal", "DOS 3.3", "DOS 3.2", "CP/M", "HFS", "Apple partition map",
    // "MicroDrive partition table", "CFFA card layout", "UniDOS/AmDOS disk", "OzDOS disk",
    // "DOS.MASTER volume", "nothing known".
    static const char* Name(FileSystem fs);
    // Name with its article: "a ProDOS volume", "an Apple partition map".
    static std::string Describe(FileSystem fs);
    // The program of this package that serves the file system, or null.
    static const char* Program(FileSystem fs);

    // Why the device holds no DOS 3.3 volume although its VTOC's place holds a sector written
    // as one (DOS::VTOC::Refusal): "its VTOC gives 121 track/sector pairs a list, not 122";
    // empty when it holds a DOS 3.3 volume, or nothing meant as one. For a refusal to say.
    static std::string DOSRefusal(BlockDevice& device);

    // Why the device holds no Apple Pascal volume although its block 2 looks like a volume
    // header, in the words of Pascal::VolumeDirectory: "its directory ends at block 9000, past
    // the 800 blocks of the image"; empty when it holds one, or nothing like one.
    static std::string PascalRefusal(BlockDevice& device);

    // The volumes (no layouts) in the blocks start .. start + count - 1 of the device, as if
    // they were a device of their own: one partition. The run is cut at the device's end.
    static std::vector<FileSystemFinding> ProbeRegion(BlockDevice& device, unsigned start,
                                                      unsigned count);
};

} // namespace Device

#endif
