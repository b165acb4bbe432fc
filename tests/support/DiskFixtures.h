#ifndef PELLIX_TESTS_DISKFIXTURES_H
#define PELLIX_TESTS_DISKFIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Small hand-made disks of the file systems and layouts the library recognises but has no
// builder for. Sizes are in bytes, always whole 512-byte blocks.

// A 35-track DOS 3.3 disk in DOS sector order (the .do layout): VTOC at track 17 sector 0, the
// catalog chain 17/15 down to 17/1, one file named HELLO.
std::vector<uint8_t> dos33Disk(unsigned volume = 254);
// A DOS sector, by track and sector, of a DOS-order disk.
uint8_t* dosSector(std::vector<uint8_t>& dosOrder, unsigned track, unsigned sector);

// An HFS volume of `blocks` blocks named `name`: only its master directory block at block 2.
std::vector<uint8_t> hfsVolume(unsigned blocks, const std::string& name);

// A 35-track CP/M disk: every sector of the directory track $E5, then `files` entries at the
// start of its first sector.
std::vector<uint8_t> cpmDisk(unsigned files);

struct FixturePartition {
    std::string type; // Apple partition map type
    std::string name;
    std::vector<uint8_t> bytes;
};
// An Apple partition map: the driver descriptor in block 0, one map entry per partition from
// block 1 and one for the map itself (last), then the partitions one after another from block
// 64, in order. `starts` gets each partition's first block.
std::vector<uint8_t> apmImage(const std::vector<FixturePartition>& partitions,
                              std::vector<unsigned>* starts = nullptr);

// A MicroDrive card: the table in block 0, the volumes from block 256 one after another.
std::vector<uint8_t> microDriveImage(const std::vector<std::vector<uint8_t>>& volumes,
                                     std::vector<unsigned>* starts = nullptr);

} // namespace testsupport

#endif
