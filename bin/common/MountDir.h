#ifndef PELLIX_BIN_COMMON_MOUNTDIR_H
#define PELLIX_BIN_COMMON_MOUNTDIR_H

#include <string>

namespace Daemon {

// Where a mount directory is made when the command line names none, ending in '/': the current
// working directory as an absolute path, because a detached daemon changes directory and must
// still find the directory to remove it. Empty when the working directory cannot be told.
std::string mountDirParent();

// Makes a directory named after the volume to mount it on: the name itself, or the name with
// " a" to " z" appended when that is taken; an existing directory is never reused, removed or
// replaced. Returns false, with `path` empty and `why` saying why, when the name is
// empty or holds '/', '\' or ':', when a directory cannot be made there, or when all 27 names
// are taken.
bool make_mount_dir(std::string name, std::string& path, std::string& why);

} // namespace Daemon

#endif
