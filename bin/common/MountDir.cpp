#include "bin/common/MountDir.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace Daemon {

std::string mountDirParent() {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd))
        return std::string();
    std::string parent = cwd;
    if (parent.empty() || parent.back() != '/')
        parent += '/';
    return parent;
}

bool make_mount_dir(std::string name, std::string& path, std::string& why) {
    path.clear();
    if (name.empty() || name.find_first_of("/\\:") != std::string::npos) {
        why = "the volume has no name a directory can take";
        return false;
    }
    const std::string parent = mountDirParent();
    if (parent.empty()) {
        why = std::string("the working directory cannot be told (") + std::strerror(errno) + ")";
        return false;
    }

    // Only a directory made here is ours: one that exists, empty or not, belongs to someone
    // else, keeps its owner, mode and contents, and is passed over for the next name.
    std::string candidate = parent + name;
    for (char suffix = 'a' - 1; suffix <= 'z'; ++suffix) {
        if (suffix >= 'a')
            candidate = parent + name + " " + suffix;
        if (::mkdir(candidate.c_str(), 0777) == 0) {
            path = candidate;
            return true;
        }
        if (errno != EEXIST) {
            why = "cannot make " + candidate + " (" + std::strerror(errno) + ")";
            return false;
        }
    }
    why = parent + name + " and " + name + " a to " + name + " z are all taken";
    return false;
}

} // namespace Daemon
