#include "bin/common/MountDir.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace Daemon {

namespace {

bool remakeDirectory(const std::string& path) {
    // An empty directory of this name is a leftover of an earlier run; a directory in use or
    // holding anything survives this and makes mkdir fail.
    ::rmdir(path.c_str());
    return ::mkdir(path.c_str(), 0777) == 0;
}

} // namespace

std::string mountDirParent() {
#ifdef __APPLE__
    return "/Volumes/";
#else
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd))
        return std::string();
    std::string parent = cwd;
    if (parent.empty() || parent.back() != '/')
        parent += '/';
    return parent;
#endif
}

bool make_mount_dir(std::string name, std::string& path) {
    path.clear();
    if (name.empty() || name.find_first_of("/\\:") != std::string::npos)
        return false;
    const std::string parent = mountDirParent();
    if (parent.empty())
        return false;

    std::string candidate = parent + name;
    if (remakeDirectory(candidate)) {
        path = candidate;
        return true;
    }
    for (char suffix = 'a'; suffix <= 'z'; ++suffix) {
        candidate = parent + name + " " + suffix;
        if (remakeDirectory(candidate)) {
            path = candidate;
            return true;
        }
    }
    return false;
}

} // namespace Daemon
