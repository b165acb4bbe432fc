/*
 * Tells whether a file changed by comparing its latest stat result with the one stored before, and
 * limits how often unforced calls look.
 */
#include "bin/common/ImageWatch.h"

#include <sys/stat.h>

namespace Daemon {

bool ImageWatch::State::operator==(const State& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

// The path is initialised before the state because look() reads it.
ImageWatch::ImageWatch(std::string path)
    : _path(std::move(path)), _state(look()), _lastLook(std::chrono::steady_clock::now()) {}

ImageWatch::State ImageWatch::look() const {
    State state;
    struct stat st;
    // A file that cannot be looked at any more (removed, say) counts as changed once.
    if (::stat(_path.c_str(), &st) == 0) {
        state.device = st.st_dev;
        state.inode = st.st_ino;
        state.size = st.st_size;
        state.modified = st.st_mtim;
        state.changed = st.st_ctim;
    }
    return state;
}

bool ImageWatch::changed(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - _lastLook < kInterval)
        return false;
    // Forced looks restart the interval too: after one at 0 ms, an unforced call at 30 ms returns
    // false without looking, and one at 60 ms looks.
    _lastLook = now;
    const State state = look();
    if (state == _state)
        return false;
    _state = state;
    return true;
}

} // namespace Daemon
