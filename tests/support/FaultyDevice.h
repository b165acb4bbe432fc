#ifndef PELLIX_TESTS_FAULTYDEVICE_H
#define PELLIX_TESTS_FAULTYDEVICE_H

#include "Device/BlockDevice.h"

#include <memory>

namespace testsupport {

// A device in front of another that counts block writes and, from the Nth on (counted from 1),
// either fails them with EIO (a failing disk, a full host file system under a sparse image) or
// drops them silently (the image as a process killed at that instant leaves it: the process
// still sees its own writes in its cache, the image does not).
class FaultyDevice : public Device::BlockDevice {
public:
    enum Mode { FailFrom, DropFrom };

    FaultyDevice(std::shared_ptr<Device::BlockDevice> inner, Mode mode, unsigned from)
        : _inner(std::move(inner)), _mode(mode), _from(from) {}

    void read(unsigned block, void* buffer) override { _inner->read(block, buffer); }
    void write(unsigned block, const void* buffer) override;
    unsigned blocks() override { return _inner->blocks(); }
    bool readOnly() override { return _inner->readOnly(); }
    void sync() override;

    unsigned writes() const { return _writes; }
    bool tripped() const { return _tripped; }

private:
    std::shared_ptr<Device::BlockDevice> _inner;
    Mode _mode;
    unsigned _from;
    unsigned _writes = 0;
    bool _tripped = false;
};

} // namespace testsupport

#endif
