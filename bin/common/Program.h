#ifndef PELLIX_BIN_COMMON_PROGRAM_H
#define PELLIX_BIN_COMMON_PROGRAM_H

#include "FS/Volume.h"
#include "bin/common/FuseLayer.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Device {
class BlockDevice;
}

namespace Daemon {

// What one daemon is, where the daemons differ; everything else (options, usage handling,
// opening the image, the mount directory, foreground and threads, logging, exit statuses) is
// the same for all of them, in run().
struct Program {
    const char* name;    // for messages and syslog
    const char* subtype; // after "fuse." in the mount listing
    // The usage text's first lines ("@VERSION@" stands for the version); the options and the
    // formats (in `formats`' order, by their --format names) follow.
    std::string usageHeader;
    std::vector<const char*> formats;
    std::FILE* usageStream;
    // "-d" makes the daemon trace every request on standard error (and stay in the
    // foreground); otherwise "-d" is libfuse's own debug output.
    bool tracesRequests;
    // The mount's source: the volume's name when null.
    const char* fsName;
    // The name the mount directory is made for when the volume's name cannot make one; none
    // when null.
    const char* fallbackMountDirName;
    // Prints "Mounting ``NAME'' on ``MOUNTPOINT''" on standard output before the mount
    // appears, and warns that writing is not enabled when asked to write.
    bool announces;
    // The exit status when libfuse refuses the command line (after the usage when 255).
    int commandLineStatus;
    Presentation presentation;
    // Makes the volume the daemon serves from the opened image (`image` is its absolute path);
    // throws when the image holds none, or returns null for "Unable to mount disk".
    std::function<std::unique_ptr<FS::Volume>(std::shared_ptr<Device::BlockDevice>,
                                              const std::string& image)>
        open;
    // The same for "-w", over an image opened for writing; null where the daemon serves no
    // writing yet ("-w" is then warned about and ignored). Throws a POSIXException saying why
    // when the volume cannot be changed.
    std::function<std::unique_ptr<FS::Volume>(std::shared_ptr<Device::BlockDevice>)> openWritable;
    // When set, the daemon serves a directory of the host, not an image: this makes the volume
    // from the directory's absolute path (throws saying why it cannot), and nothing of an
    // image (its format, lock, partitions) applies.
    std::function<std::unique_ptr<FS::Volume>(const std::string& directory)> openDirectory;
    // Lines of the usage text after the options, for what only this daemon does.
    std::vector<const char*> extraUsage;
};

// The daemon `name` serving one flat, read-only directory the way the Pascal and DOS daemons
// do: usage on standard output, the "Mounting" line,
// "." and ".." listed, 255 when libfuse refuses the command line. Its usage header and every
// format it reads are filled in; the rest is the caller's.
Program flatVolumeProgram(const char* name);

// Runs the daemon: reads the command line, opens the image, mounts, serves until unmounted or
// signalled, cleans up; returns the exit status.
int run(int argc, char* argv[], const Program& program);

} // namespace Daemon

#endif
