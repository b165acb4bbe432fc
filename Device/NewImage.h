#ifndef PELLIX_DEVICE_NEWIMAGE_H
#define PELLIX_DEVICE_NEWIMAGE_H

#include "File/File.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Device {

class BlockDevice;

// Where a new volume is made, as the mkfs commands make it: a new image file, or a block
// device. A file is made under a temporary name beside the output and given the output's name
// only by commit(), so a failure at any point leaves no half-made image and an existing file
// as it was. An existing file is replaced only when `force` is given and it is not mounted;
// a block device is written only with `force`, and never while anything (a kernel mount, a
// daemon) holds it. Every refusal is a POSIXException whose message says why: EEXIST, EBUSY,
// ENOTBLK (a directory, FIFO, socket or character device), or what the system answered.
class NewImage {
public:
    NewImage(const std::string& path, bool force);
    ~NewImage();
    NewImage(const NewImage&) = delete;
    NewImage& operator=(const NewImage&) = delete;

    bool isBlockDevice() const { return _blockDevice; }
    // The blocks of the block device (at most 65,536); 0 for a file.
    unsigned deviceBlocks() const { return _deviceBlocks; }

    // The container of `blocks` blocks (a type code of BlockDevice, or the 2IMG type with
    // `dosOrder`) made under the temporary name, or the block device. Once only.
    std::shared_ptr<BlockDevice> create(unsigned blocks, unsigned type, bool dosOrder,
                                        const std::string& volumeName);
    // Gives the new file the output's name (the device made by create() must be gone: its
    // writes synced and its mapping let go); for a block device, syncs it.
    void commit();

    // The container a -t value names ("po", "hdv", "do", "2mg", "2mg-do", "dc42", "davex" and
    // the other names the library knows), as a type code; 0 when it names none that can be
    // made. `dosOrder` is set for "2mg-do".
    static unsigned ContainerType(const std::string& name, bool& dosOrder);
    // A size as the mkfs commands take it, in blocks: a count of blocks ("280"), or KiB or MiB
    // with a suffix ("140k", "800K", "32m"). 0 when the text is none of these (or is over
    // 4 GiB).
    static uint64_t Blocks(const std::string& text);

private:
    std::string _path;
    std::string _temporary;
    bool _exists = false;
    bool _blockDevice = false;
    bool _created = false;
    bool _committed = false;
    unsigned _deviceBlocks = 0;
    // The block device, held exclusively; or the existing output, locked so that no daemon
    // mounts it while it is replaced.
    File _held;
};

} // namespace Device

#endif
