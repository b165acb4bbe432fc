#ifndef PELLIX_PRODOS_FORMAT_H
#define PELLIX_PRODOS_FORMAT_H

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace Device {
class BlockDevice;
}

namespace ProDOS {

// New ProDOS volumes: the layout every ProDOS formatter uses (boot blocks 0 and 1, a volume
// directory of four linked blocks from block 2, the bit map from block 6), and the boot blocks
// and system files a bootable disk needs, taken from a system disk the user has.
class Format {
public:
    static constexpr unsigned kMaxBlocks = 65535;
    static constexpr unsigned kBitmapBlock = 6;

    // The fewest blocks a volume of `blocks` needs for its own structures; a volume also needs
    // one free block past them.
    static unsigned StructureBlocks(unsigned blocks);
    // Throws a POSIXException (EINVAL) saying what is wrong with a name ProDOS refuses or a
    // block count outside 1 + StructureBlocks to 65,535.
    static void Validate(const std::string& name, unsigned blocks);
    // Writes an empty volume of `blocks` blocks named `name` (case kept as GS/OS does), dated
    // `now`, over whatever the device held in those blocks, and syncs it. Validates first, and
    // refuses a device with fewer blocks (ENOSPC) or a read-only one (EROFS).
    static void Volume(Device::BlockDevice& device, const std::string& name, unsigned blocks,
                       time_t now);

    // Whether block 2 begins a volume directory (no previous block, the volume header's
    // storage type): what tells a ProDOS volume from anything else, before it is checked.
    static bool IsVolume(Device::BlockDevice& device);

    // What a bootable ProDOS disk carries, read from one: its boot blocks and system files.
    struct SystemDisk {
        unsigned char bootBlocks[1024];
        struct File {
            std::string name;
            unsigned fileType, auxType, access;
            time_t created, modified;
            std::vector<unsigned char> data;
        };
        std::vector<File> files;
    };
    // Reads the boot blocks, PRODOS and the files named in `systemFiles` (BASIC.SYSTEM when
    // it is empty, left out when the disk has none) from the volume directory of `source`.
    // Throws a POSIXException whose message says why a source cannot be used: not a ProDOS
    // volume, a volume its check finds unsound, no boot loader in block 0, no PRODOS system
    // file, or a named file it does not hold (or that is not a plain file).
    static SystemDisk ReadSystem(std::shared_ptr<Device::BlockDevice> source,
                                 const std::vector<std::string>& systemFiles);
    // Writes the boot blocks and creates the system files, through the change engine, on a
    // volume Volume() made. ENOSPC, and the volume left sound, when they do not fit.
    static void InstallSystem(std::shared_ptr<Device::BlockDevice> device,
                              const SystemDisk& system);
};

} // namespace ProDOS

#endif
