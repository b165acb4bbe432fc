// fsck.prodos: checks the ProDOS volume of a disk image or block device, as fsck(8) runs a
// file system's checker, and repairs what needs no guess.

#include "Device/BlockDevice.h"
#include "Pellix/Exception.h"
#include "Pellix/Version.h"
#include "ProDOS/Check.h"
#include "ProDOS/Format.h"
#include "ProDOS/Repair.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kProgram = "fsck.prodos";

// The statuses of fsck(8).
enum Status {
    kSound = 0,
    kRepaired = 1,
    kLeft = 4,
    kOperationalError = 8,
    kUsageError = 16,
};

void usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: %s [-n | -p | -a | -y] [-f] IMAGE\n\n"
                 "  -n          check only; change nothing (the default for a mounted or\n"
                 "              read-only image)\n"
                 "  -p, -a, -y  repair what needs no guess: leaked blocks, a file count, what an\n"
                 "              interrupted change left (the default otherwise)\n"
                 "  -f          accepted: every check is a whole one\n"
                 "  -h, --help  this help\n"
                 "  -V          the version\n\n"
                 "exit status: 0 sound, 1 repaired, 4 problems left, 8 operational error, "
                 "16 usage error\n",
                 kProgram);
}

int fail(const std::string& image, const std::string& why) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, image.c_str(), why.c_str());
    return kOperationalError;
}

// Whether something serves or has mounted the image: a daemon holds its lock, the kernel
// holds a mounted block device exclusively. The lock is kept in `held` for the repair, so that
// no daemon mounts the image meanwhile.
bool inUse(const std::string& image, File& held) {
    struct stat st;
    if (::stat(image.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        File exclusive(::open(image.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
        if (!exclusive.isValid() && errno == EBUSY)
            return true;
    }
    held.adopt(::open(image.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!held.isValid())
        return false; // opening the image says what is wrong
    return ::flock(held.fd(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

} // namespace

int main(int argc, char* argv[]) {
    char mode = 0; // 'n', or 'y' for -p, -a and -y
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        usage(stdout);
        return kSound;
    }
    for (int c; (c = getopt(argc, argv, "npayfhV")) != -1;) {
        switch (c) {
        case 'n':
        case 'p':
        case 'a':
        case 'y': {
            const char wanted = c == 'n' ? 'n' : 'y';
            if (mode && mode != wanted) {
                std::fprintf(stderr, "%s: -n and a repair option exclude each other\n", kProgram);
                return kUsageError;
            }
            mode = wanted;
            break;
        }
        case 'f':
            break;
        case 'h':
            usage(stdout);
            return kSound;
        case 'V':
            std::printf("%s %s\n", kProgram, Pellix::kVersion);
            return kSound;
        default:
            usage(stderr);
            return kUsageError;
        }
    }
    if (argc - optind != 1) {
        usage(stderr);
        return kUsageError;
    }
    const std::string image = argv[optind];

    try {
        File held;
        const bool mounted = inUse(image, held);
        const bool writable = !mounted && mode != 'n' && ::access(image.c_str(), W_OK) == 0;
        std::shared_ptr<Device::BlockDevice> device;
        try {
            device = Device::BlockDevice::OpenImage(image.c_str(),
                                                    writable ? File::ReadWrite : File::ReadOnly);
        } catch (const Pellix::Exception& e) {
            return fail(image, e.what());
        }
        if (!ProDOS::Format::IsVolume(*device))
            return fail(image, "not a ProDOS volume (no volume directory in block 2)");
        const bool repair = writable && !device->readOnly();
        if (mode == 'y' && !repair)
            std::fprintf(stderr, "%s: %s: %s; checked without changes\n", kProgram, image.c_str(),
                         mounted ? "the image is mounted" : "the image cannot be written");

        const ProDOS::Repair::Report report =
            repair ? ProDOS::Repair::Run(device) : ProDOS::Repair::Look(*device);
        for (const ProDOS::Finding& f : report.repaired)
            std::printf("%s: repaired: %s\n", image.c_str(), f.message.c_str());
        ProDOS::Check::Print(image.c_str(), report.after, stdout);
        for (const ProDOS::Finding& f : report.kept)
            std::printf("%s: kept: %s: they hold a DOS 3.3 volume\n", image.c_str(),
                        f.message.c_str());
        if (!report.clean())
            return kLeft;
        return report.repaired.empty() ? kSound : kRepaired;
    } catch (const Pellix::Exception& e) {
        std::string why = e.what();
        if (e.error())
            why += std::string(" (") + std::strerror(e.error()) + ")";
        return fail(image, why);
    } catch (const std::exception& e) {
        return fail(image, e.what());
    }
}
