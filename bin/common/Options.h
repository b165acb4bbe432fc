#ifndef PELLIX_BIN_COMMON_OPTIONS_H
#define PELLIX_BIN_COMMON_OPTIONS_H

#include "bin/common/FuseConnection.h"

#include <string>

namespace Daemon {

// The record the daemons' option templates fill. `format` is allocated by libfuse's parser and
// freed by the destructor; the daemons that have no "-d" template leave `debug` at 0.
struct Options {
    char* format = nullptr;
    int readWrite = 0;
    int verbose = 0;
    int debug = 0;
    int naps = 0;
    int convert = 0;     // 1: converted files shown, pictures in colour; 2: in black and white
    double timeout = -1; // -1: the daemon's default
    int partition = 0;   // 1-based; 0: none asked for
    int list = 0;
    int nonempty = 0; // mount on a directory that holds something

    Options() = default;
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
    ~Options();
};

// The image-type code for opening `image`: the one the format option names; without an option,
// the one the image's extension names; otherwise 0, which lets the image be probed. False for a
// format option that names no type.
bool imageTypeFor(const char* format, const std::string& image, unsigned* type);

// Adds the mount options that carry the volume's name: the source `mount` shows, and the type
// after "fuse.".
void addVolumeOptions(fuse_args* args, const std::string& volumeName, const char* subtype);

// Names the system's time zone file in TZ when TZ is unset. The results are the same, but without
// TZ the C library checks the zone file again on every local-time conversion, and a daemon that
// decodes every entry of a directory on each lookup does thousands of them per listing.
void pinLocalTimeZone();

} // namespace Daemon

#endif
