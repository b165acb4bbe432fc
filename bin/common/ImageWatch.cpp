#include "bin/common/ImageWatch.h"

#include <cerrno>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Daemon {

bool ImageWatch::State::operator==(const State& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

ImageWatch::ImageWatch(std::string path)
    : _path(std::move(path)), _state(look()), _lastLook(std::chrono::steady_clock::now()) {
    if (!S_ISREG(_state.mode))
        return;
    _notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Without it, the times are all there is to go by.
    if (_notify >= 0 && ::inotify_add_watch(_notify, _path.c_str(),
                                            IN_MODIFY | IN_MOVE_SELF | IN_DELETE_SELF) < 0) {
        ::close(_notify);
        _notify = -1;
    }
}

ImageWatch::~ImageWatch() {
    if (_notify >= 0)
        ::close(_notify);
}

ImageWatch::State ImageWatch::look() const {
    State state;
    struct stat st;
    // A file that cannot be looked at any more (removed, say) counts as changed once.
    if (::stat(_path.c_str(), &st) == 0) {
        state.device = st.st_dev;
        state.inode = st.st_ino;
        state.mode = st.st_mode;
        state.size = st.st_size;
        state.modified = st.st_mtim;
        state.changed = st.st_ctim;
    }
    return state;
}

bool ImageWatch::written() noexcept {
    if (_notify < 0)
        return false;
    bool any = false;
    alignas(inotify_event) char events[4096];
    // Every event asked for is a write or a move: only whether there was one matters. A queue
    // that overflowed reports that too.
    while (::read(_notify, events, sizeof events) > 0)
        any = true;
    return any;
}

bool ImageWatch::changed(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - _lastLook < kInterval)
        return false;
    _lastLook = now;
    const bool wrote = written() || _pending;
    _pending = false;
    const State state = look();
    if (state == _state && !wrote)
        return false;
    _state = state;
    return true;
}

void ImageWatch::settle() noexcept {
    _pending = written() || _pending;
    _state = look();
    _lastLook = std::chrono::steady_clock::now();
}

} // namespace Daemon
