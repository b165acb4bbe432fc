#ifndef PELLIX_PASCAL_FORMAT_H
#define PELLIX_PASCAL_FORMAT_H

#include <memory>
#include <string>
#include <vector>

namespace Device {
class BlockDevice;
}

namespace Pascal {

// What a bootable Apple Pascal disk carries, taken from a system disk the user has and put on
// a volume the engine made (VolumeEntry::Create): the boot blocks 0 and 1 and the system files.
class Format {
public:
    struct SystemDisk {
        unsigned char bootBlocks[1024];
        struct File {
            std::string name;
            unsigned kind;
            // The file's blocks as they are, up to its last byte: text pages included.
            std::vector<unsigned char> bytes;
        };
        std::vector<File> files;
    };

    // Reads the boot blocks, SYSTEM.APPLE and SYSTEM.PASCAL, and the files named in
    // `systemFiles` (when it is empty, SYSTEM.MISCINFO and SYSTEM.CHARSET, those the disk
    // has). Throws a Pellix::Exception whose message says why a source cannot be used: not a
    // Pascal volume, no boot loader in block 0, or a file it does not hold.
    static SystemDisk ReadSystem(std::shared_ptr<Device::BlockDevice> source,
                                 const std::vector<std::string>& systemFiles);
    // Writes the boot blocks and copies the files, in their order, through the engine onto the
    // empty volume on `device`. ENOSPC, before anything is written, when they do not fit.
    static void InstallSystem(std::shared_ptr<Device::BlockDevice> device,
                              const SystemDisk& system);
};

} // namespace Pascal

#endif
