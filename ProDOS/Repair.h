#ifndef PELLIX_PRODOS_REPAIR_H
#define PELLIX_PRODOS_REPAIR_H

#include "ProDOS/Check.h"

#include <memory>
#include <vector>

namespace Device {
class BlockDevice;
}

namespace ProDOS {

// What a checker repairs: only what needs no guess. The leftovers of an interrupted change (a
// file count one high, a directory chain one block longer than its entry says, two entries of
// one moved file) are completed as the change engine completes them when it opens a volume,
// and blocks marked used that nothing owns are marked free, except a run of them that holds a
// DOS 3.3 volume (a disk shared with DOS keeps its DOS volumes in blocks no ProDOS file owns).
// A volume with problems is left as it is. Every write goes through the change engine, in its
// order.
class Repair {
public:
    struct Report {
        CheckReport before;
        CheckReport after;
        // The findings of `before` that `after` no longer has.
        std::vector<Finding> repaired;
        // The leaks that are left on purpose: they hold a DOS 3.3 volume.
        std::vector<Finding> kept;

        // Nothing is left to put right or to judge: `after` is sound and its findings are
        // the kept ones.
        bool clean() const;
    };

    // The check alone, the leaks to keep sorted out; nothing is written.
    static Report Look(Device::BlockDevice& device);
    // `device` must be writable. Throws a POSIXException when the volume cannot be opened for
    // changes or a write fails (EIO); what was written before that leaves the volume sound.
    static Report Run(std::shared_ptr<Device::BlockDevice> device);
};

} // namespace ProDOS

#endif
