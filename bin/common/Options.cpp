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

bool imageTypeFor(const char* format, const std::string& image, unsigned* type) {
    if (format) {
        *type = Device::BlockDevice::ImageType(format, 0);
        return *type != 0;
    }
    // Probing cannot tell DOS order from ProDOS order, nor find a Davex image: the name can.
    *type = Device::BlockDevice::ImageType(image.c_str(), 0);
    return true;
}

void addVolumeOptions(fuse_args* args, const std::string& volumeName, const char* subtype) {
    // An empty name would leave the mount without a source; libfuse then names it itself.
    if (!volumeName.empty())
        addArgument(args, "-ofsname=" + escapeMountOptionValue(volumeName));
    if (subtype && *subtype)
        addArgument(args, std::string("-osubtype=") + subtype);
}

void pinLocalTimeZone() {
    if (!std::getenv("TZ"))
        ::setenv("TZ", ":/etc/localtime", 0);
}

} // namespace Daemon
