#ifndef PELLIX_TESTS_LOOPDEVICE_H
#define PELLIX_TESTS_LOOPDEVICE_H

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace testsupport {

// A real loop device over a file (`losetup -f --show`), detached again when the object goes.
// `options` go to losetup as they are, for example "-r" or "--sector-size 4096".
class LoopDevice {
public:
    explicit LoopDevice(const std::string& backing, const std::string& options = "");
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    // The device, for example /dev/loop3; empty when none could be attached.
    const std::string& path() const { return _path; }
    // Why none could be attached.
    const std::string& error() const { return _error; }

private:
    std::string _path;
    std::string _error;
};

// Skips the current test, saying why, when `loop` could not be attached.
#define PELLIX_REQUIRE_LOOP(loop)                                                                  \
    do {                                                                                           \
        if (::geteuid() != 0)                                                                      \
            GTEST_SKIP() << "loop devices need root";                                              \
        if ((loop).path().empty())                                                                 \
            GTEST_SKIP() << "no loop device: " << (loop).error();                                  \
    } while (0)

} // namespace testsupport

#endif
