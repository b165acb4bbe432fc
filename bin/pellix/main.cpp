// Start-up of pellix: reads the command line, opens the image, reads the volume's name, mounts
// and serves the volume until it is unmounted or the daemon is signalled, then cleans up.

#include "bin/pellix/ProDOSFS.h"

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
std::shared_ptr<Disk> disk;
VolumeEntry volume{};

namespace {

Daemon::Options options;
fuse_lowlevel_ops prodos_oper;

#define PRODOS_OPT(templ, field, value)                                                            \
    { templ, offsetof(Daemon::Options, field), value }

const fuse_opt prodos_opts[] = {
    FUSE_OPT_KEY("-h", Daemon::kKeyHelp),
    FUSE_OPT_KEY("--help", Daemon::kKeyHelp),
    FUSE_OPT_KEY("-V", Daemon::kKeyVersion),
    FUSE_OPT_KEY("--version", Daemon::kKeyVersion),
    PRODOS_OPT("-v", verbose, 1),
    PRODOS_OPT("-w", readWrite, 1),
    PRODOS_OPT("rw", readWrite, 1),
    PRODOS_OPT("-d", debug, 1),
    PRODOS_OPT("--format=%s", format, 0),
    PRODOS_OPT("format=%s", format, 0),
    FUSE_OPT_END,
};

void usage() {
    std::fputs("pellix [options] disk_image [mountpoint]\n"
               "Options:\n"
               "  -d                debug\n"
               "  -r                readonly\n"
               "  -w                mount writable [not yet]\n"
               "  -v                verbose\n"
               "  --format=format   specify the disk image format. Valid values are:\n"
               "                    dc42  DiskCopy 4.2 Image\n"
               "                    davex Davex Disk Image\n"
               "                    sdk   ShrinkIt Disk Image\n"
               "                    2img  Universal Disk Image\n"
               "                    do    DOS Order Disk Image\n"
               "                    po    ProDOS Order Disk Image (default)\n"
               "  -o opt1,opt2...   other mount parameters.\n",
               stderr);
}

int prodos_opt_proc(void*, const char* arg, int key, fuse_args*) {
    return Daemon::handleOption(fDiskImage, arg, key, usage, 1);
}

void initOperations() {
    std::memset(&prodos_oper, 0, sizeof prodos_oper);
    prodos_oper.lookup = prodos_lookup;
    prodos_oper.getattr = prodos_getattr;
    prodos_oper.open = prodos_open;
    prodos_oper.read = prodos_read;
    prodos_oper.release = prodos_release;
    prodos_oper.opendir = prodos_opendir;
    prodos_oper.readdir = prodos_readdir;
    prodos_oper.releasedir = prodos_releasedir;
    prodos_oper.statfs = prodos_statfs;
#ifdef __APPLE__
    prodos_oper.getxattr = prodos_getxattr;
#else
    prodos_oper.getxattr =
        static_cast<void (*)(fuse_req_t, fuse_ino_t, const char*, size_t)>(prodos_getxattr);
#endif
    prodos_oper.listxattr = prodos_listxattr;
}

bool isAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

// Opens the image and makes the reader; an exit status when that fails, -1 when it worked.
int openDisk(unsigned imageType) {
    try {
        std::shared_ptr<Device::BlockDevice> device =
            Device::BlockDevice::Open(fDiskImage.c_str(), File::ReadOnly, imageType);
        if (!device) {
            std::fprintf(stderr, "Error: Unknown or unsupported device type.\n");
            return 1;
        }
        disk = Disk::OpenFile(device);
        if (!disk) {
            std::fprintf(stderr, "Unable to mount disk %s\n", fDiskImage.c_str());
            return 1;
        }
    } catch (const Pellix::Exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::fprintf(stderr, "%s\n", e.errorString());
        return 255;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 255;
    }
    return -1;
}

// The volume header, or an empty name when block 2 holds none; the operations then answer with
// errors, but the mount goes on.
void readVolumeHeader() {
    try {
        disk->ReadVolume(&volume, nullptr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        volume = VolumeEntry{};
    }
}

} // namespace

bool validProdosName(const char* name) {
    if (!name || !isAsciiLetter(name[0]))
        return false;
    size_t length = 1;
    for (const char* p = name + 1; *p; ++p, ++length) {
        if (length >= 15)
            return false;
        if (*p != '.' && !isAsciiLetter(*p) && !isAsciiDigit(*p))
            return false;
    }
    return true;
}

int main(int argc, char* argv[]) {
    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    initOperations();

    if (fuse_opt_parse(&args, &options, prodos_opts, prodos_opt_proc) == -1)
        return 1;
    if (fDiskImage.empty()) {
        usage();
        fuse_opt_free_args(&args);
        return 1;
    }
    const unsigned imageType = Daemon::imageTypeFor(options.format, fDiskImage);

    File::EnsureStandardDescriptors();
    Daemon::pinLocalTimeZone();
    if (int status = openDisk(imageType); status >= 0) {
        fuse_opt_free_args(&args);
        return status;
    }
    readVolumeHeader();
    const std::string volumeName = volume.name;

    Daemon::addVolumeOptions(&args, volumeName, "pellix");

    int err = -1;
    char* mountPoint = nullptr;
    std::string createdDir;
    Daemon::SignalBlock signals;
    if (fuse_parse_cmdline(&args, &mountPoint, nullptr, nullptr) != -1) {
        if ((!mountPoint || !*mountPoint) && Daemon::make_mount_dir(volumeName, createdDir)) {
            std::free(mountPoint);
            mountPoint = strdup(createdDir.c_str());
        }
        if (!mountPoint || !*mountPoint) {
            std::fprintf(stderr, "no mount point\n");
        } else {
            // One thread: the operations share the reader without locks.
            const Daemon::SessionSettings settings{
                &prodos_oper, nullptr, options.debug != 0, false, {}};
            err = Daemon::mountAndServe(mountPoint, &args, settings, signals);
        }
    }

    fuse_opt_free_args(&args);
    std::free(mountPoint);
    disk.reset();
    if (!createdDir.empty())
        ::rmdir(createdDir.c_str());
    return err != 0 ? 1 : 0;
}
