#ifndef PELLIX_ENGINES_VOLUMEOPENER_H
#define PELLIX_ENGINES_VOLUMEOPENER_H

#include "Device/FileSystemProbe.h"
#include "FS/Volume.h"

#include <memory>
#include <string>

namespace Device {
class BlockDevice;
}

namespace Engines {

// The read-only engine of each file system a daemon of this package serves, opened over the
// device a chooser picked: one place, so that a single-image daemon and a collection serve a
// volume alike.
class VolumeOpener {
public:
    // The volume of `fs` (ProDOS, Pascal or DOS 3.3) on `device`; null when its reader refuses
    // it. `image` is the image file's absolute path (a DOS volume dates its files by it);
    // `program` names the lines a damaged volume is reported with.
    static std::unique_ptr<FS::Volume> Open(Device::FileSystem fs,
                                            std::shared_ptr<Device::BlockDevice> device,
                                            const std::string& image, const char* program);
};

} // namespace Engines

#endif
