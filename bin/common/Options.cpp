#include "bin/common/Options.h"

#include "Device/BlockDevice.h"

#include <cstdio>
#include <cstdlib>

namespace Daemon {

namespace {

// Inside one "-o" argument libfuse splits at commas and takes a backslash as an escape.
std::string escapeMountOptionValue(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == ',' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

void addArgument(fuse_args* args, const std::string& arg) {
    fuse_opt_add_arg(args, arg.c_str());
}

} // namespace

Options::~Options() {
    std::free(format);
}

unsigned imageTypeFor(const char* format, const std::string& image) {
    if (format) {
        unsigned type = Device::BlockDevice::ImageType(format, 0);
        if (type != 0)
            return type;
        std::fprintf(stderr, "Warning: Unknown image type ``%s''\n", format);
    }
    // Probing cannot tell DOS order from ProDOS order, nor find a Davex image: the name can.
    return Device::BlockDevice::ImageType(image.c_str(), 0);
}

void addVolumeOptions(fuse_args* args, const std::string& volumeName, const char* subtype) {
#ifdef __APPLE__
    (void)subtype;
    addArgument(args, "-ovolname=" + volumeName);
    addArgument(args, "-oiosize=512");
#else
    // An empty name would leave the mount without a source; libfuse then names it itself.
    if (!volumeName.empty())
        addArgument(args, "-ofsname=" + escapeMountOptionValue(volumeName));
    if (subtype && *subtype)
        addArgument(args, std::string("-osubtype=") + subtype);
#endif
}

const char* readOnlyMountOption() {
#ifdef __APPLE__
    return "-ordonly";
#else
    return "-oro";
#endif
}

void pinLocalTimeZone() {
    if (!std::getenv("TZ"))
        ::setenv("TZ", ":/etc/localtime", 0);
}

} // namespace Daemon
