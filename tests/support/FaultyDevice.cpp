/*
 * Each write is counted before the fault check, so refused and dropped attempts count too; with a
 * start of 3, writes 1 and 2 reach the inner device.
 */
#include "support/FaultyDevice.h"

#include "Pellix/Exception.h"

#include <cerrno>

namespace testsupport {

void FaultyDevice::write(unsigned block, const void* buffer) {
    ++_writes;
    if (_from != 0 && _writes >= _from) {
        _tripped = true;
        if (_mode == FailFrom)
            throw Pellix::POSIXException("FaultyDevice: write refused", EIO);
        return;
    }
    _inner->write(block, buffer);
}

void FaultyDevice::sync() {
    // Only FailFrom refuses syncs, once a write has been refused.
    if (_tripped && _mode == FailFrom)
        throw Pellix::POSIXException("FaultyDevice: sync refused", EIO);
    _inner->sync();
}

} // namespace testsupport
