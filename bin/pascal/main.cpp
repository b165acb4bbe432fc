// Start-up of pellix_pascal: reads the command line, opens the image, loads the Pascal volume,
// mounts it read-only and serves it until it is unmounted or the daemon is signalled.

#include "bin/pascal/PascalFS.h"

#include "Device/BlockDevice.h"
#include "File/File.h"
#include "Pellix/Exception.h"
#include "bin/common/MountDir.h"
#include "bin/common/Options.h"
#include "bin/common/Session.h"
#include "bin/common/SignalBlock.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

std::string fDiskImage;

namespace {

// Shown, and used for the mount directory, in place of a volume name no directory can carry.
const char kFallbackVolumeName[] = "Pascal Volume";

Daemon::Options options;
fuse_lowlevel_ops pascal_ops;

#define PASCAL_OPT(templ, field, value)                                                            \
    { templ, offsetof(Daemon::Options, field), value }

const fuse_opt pascal_options[] = {
    FUSE_OPT_KEY("-h", Daemon::kKeyHelp),
    FUSE_OPT_KEY("--help", Daemon::kKeyHelp),
    FUSE_OPT_KEY("-V", Daemon::kKeyVersion),
    FUSE_OPT_KEY("--version", Daemon::kKeyVersion),
    PASCAL_OPT("-v", verbose, 1),
    PASCAL_OPT("-w", readWrite, 1),
    PASCAL_OPT("rw", readWrite, 1),
    PASCAL_OPT("--format=%s", format, 0),
    PASCAL_OPT("format=%s", format, 0),
    FUSE_OPT_END,
};

void usage() {
    std::fputs("pellix_pascal 0.1\n\n"
               "usage:\n"
               "pellix_pascal [options] diskimage [mountpoint]\n"
               "Options:\n"
               "  -d                debug\n"
               "  -r                readonly\n"
               "  -w                mount writable [not yet]\n"
               "  -v                verbose\n"
               "  --format=format   specify the disk image format. Valid values are:\n"
               "                    dc42  DiskCopy 4.2 Image\n"
               "                    davex Davex Disk Image\n"
               "                    2img  Universal Disk Image\n"
               "                    sdk   ShrinkIt Disk Image\n"
               "                    do    DOS Order Disk Image\n"
               "                    po    ProDOS Order Disk Image (default)\n"
               "  -o opt1,opt2...   other mount parameters.\n",
               stdout);
    std::fflush(stdout);
}

int pascal_option_proc(void*, const char* arg, int key, fuse_args*) {
    return Daemon::handleOption(fDiskImage, arg, key, usage, 0);
}

// Opens the image and loads its volume into `volume`; an exit status when that fails, -1 when
// it worked.
int openVolume(unsigned imageType, std::shared_ptr<Pascal::VolumeEntry>& volume) {
    try {
        std::shared_ptr<Device::BlockDevice> device =
            Device::BlockDevice::Open(fDiskImage.c_str(), File::ReadOnly, imageType);
        if (!device) {
            std::fprintf(stderr, "Error: Unknown or unsupported device type.\n");
            return 1;
        }
        volume = Pascal::VolumeEntry::Open(device);
        if (!volume) {
            std::fprintf(stderr, "Unable to mount disk %s\n", fDiskImage.c_str());
            return 1;
        }
    } catch (const Pellix::POSIXException& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::fprintf(stderr, "%s\n", std::strerror(e.error()));
        return 255;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 255;
    }
    return -1;
}

// The name the mount directory is made for: a name holding a character that cannot be part of
// one directory name (or of a macOS volume name), or no name at all, is replaced.
std::string mountDirName(const std::string& volumeName) {
    if (volumeName.empty() || volumeName.find_first_of("/\\:") != std::string::npos)
        return kFallbackVolumeName;
    return volumeName;
}

void addMountOptions(fuse_args* args, const std::string& volumeName) {
#ifdef __APPLE__
    Daemon::addVolumeOptions(args, volumeName, nullptr);
#else
    // Linux has no volume name to set: the name shows in the made mount directory instead.
    (void)volumeName;
#endif
    fuse_opt_add_arg(args, "-ofsname=DizuroZA");
#ifndef __APPLE__
    fuse_opt_add_arg(args, "-osubtype=pellix_pascal");
#endif
    // Always: nothing in this daemon writes.
    fuse_opt_add_arg(args, Daemon::readOnlyMountOption());
}

} // namespace

int main(int argc, char* argv[]) {
    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    init_ops(&pascal_ops);

    if (fuse_opt_parse(&args, &options, pascal_options, pascal_option_proc) == -1)
        return 1;
    if (fDiskImage.empty()) {
        usage();
        fuse_opt_free_args(&args);
        return 1;
    }
    const unsigned imageType = Daemon::imageTypeFor(options.format, fDiskImage);

    File::EnsureStandardDescriptors();
    Daemon::pinLocalTimeZone();
    std::shared_ptr<Pascal::VolumeEntry> volume;
    if (int status = openVolume(imageType, volume); status >= 0) {
        fuse_opt_free_args(&args);
        return status;
    }
    const std::string volumeName = volume->name();

    addMountOptions(&args, volumeName);
    if (options.readWrite)
        std::fprintf(stderr, "Warning:  write support is not yet enabled.\n");

    char* mountPoint = nullptr;
    int multithreaded = 0;
    int foreground = 0;
    if (fuse_parse_cmdline(&args, &mountPoint, &multithreaded, &foreground) == -1) {
        usage();
        fuse_opt_free_args(&args);
        return 255;
    }

    std::string createdDir;
    Daemon::SignalBlock signals;
    if ((!mountPoint || !*mountPoint) &&
        Daemon::make_mount_dir(mountDirName(volumeName), createdDir)) {
        std::free(mountPoint);
        mountPoint = strdup(createdDir.c_str());
    }
    // Without a mount point libfuse refuses the mount and says so.
    const Daemon::SessionSettings settings{
        &pascal_ops, volume.get(), foreground != 0, multithreaded != 0, [&] {
            // Before detaching, so that the line reaches the terminal.
            std::printf("Mounting ``%s'' on ``%s''\n", volumeName.c_str(), mountPoint);
            std::fflush(stdout);
        }};
    const int err = Daemon::mountAndServe(mountPoint, &args, settings, signals);

    fuse_opt_free_args(&args);
    std::free(mountPoint);
    if (!createdDir.empty())
        ::rmdir(createdDir.c_str());
    volume.reset();
    return err != 0 ? 1 : 0;
}
