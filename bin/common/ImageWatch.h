#ifndef PELLIX_BIN_COMMON_IMAGEWATCH_H
#define PELLIX_BIN_COMMON_IMAGEWATCH_H

#include <chrono>
#include <ctime>
#include <string>
#include <sys/types.h>

namespace Daemon {

// Notices that the image file changed under the mount (an emulator writing to the disk, a new
// copy put over it), by its identity, size, and modification and change times. One caller at a
// time: the one who refreshes on a change holds its own lock across the look and the refresh.
class ImageWatch {
public:
    explicit ImageWatch(std::string path);

    // True when the file is not as it was when last looked at; the new state is then the one
    // compared with. Looks at most once per `interval` unless `force` asks for a look now, so
    // that a burst of requests costs one look.
    bool changed(bool force);

    static constexpr std::chrono::milliseconds kInterval{50};

private:
    struct State {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        timespec modified{};
        timespec changed{};
        bool operator==(const State& other) const;
    };
    State look() const;

    const std::string _path;
    State _state;
    std::chrono::steady_clock::time_point _lastLook;
};

} // namespace Daemon

#endif
