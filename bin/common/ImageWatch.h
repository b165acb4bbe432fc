#ifndef PELLIX_BIN_COMMON_IMAGEWATCH_H
#define PELLIX_BIN_COMMON_IMAGEWATCH_H

#include <chrono>
#include <ctime>
#include <string>
#include <sys/types.h>

namespace Daemon {

// Notices that the image file changed under the mount (an emulator writing to the disk, a new
// copy put over it), by its identity, size, and modification and change times, and for a file
// also by the kernel's word that someone wrote it (inotify), which no timestamp granularity
// hides. One caller at a time: the one who acts on a change holds its own lock across the look
// and what it does.
class ImageWatch {
public:
    explicit ImageWatch(std::string path);
    ~ImageWatch();
    ImageWatch(const ImageWatch&) = delete;
    ImageWatch& operator=(const ImageWatch&) = delete;

    // True when the file is not as it was when last looked at; the new state is then the one
    // compared with. Looks at most once per `interval` unless `force` asks for a look now, so
    // that a burst of requests costs one look.
    bool changed(bool force);

    // After a change this daemon made itself: the times the change gave the file become the
    // ones compared with. The daemon writes a file through its mapping, which the kernel does
    // not report as a write, so a write by anyone else meanwhile is still seen by the next look
    // (the times alone cannot tell it from the daemon's own).
    void settle() noexcept;

    static constexpr std::chrono::milliseconds kInterval{50};

private:
    struct State {
        dev_t device = 0;
        ino_t inode = 0;
        mode_t mode = 0; // not compared: only which kind of file it is
        off_t size = -1;
        timespec modified{};
        timespec changed{};
        bool operator==(const State& other) const;
    };
    State look() const;
    // Whether the kernel reported a write or a move of the file since the last call.
    bool written() noexcept;

    const std::string _path;
    int _notify = -1;      // inotify, for a regular file only: a device is written by this daemon's
                           // own write() calls, which would be reported as anyone's
    bool _pending = false; // a write reported while settling, for the next look
    State _state;
    std::chrono::steady_clock::time_point _lastLook;
};

} // namespace Daemon

#endif
