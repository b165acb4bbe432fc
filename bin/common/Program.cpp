#include "bin/common/Program.h"

#include "Device/BlockDevice.h"
#include "Device/FileSignature.h"
#include "Device/NibbleDisk.h"
#include "Device/PartitionTable.h"
#include "Device/UniversalDiskImage.h"
#include "Device/VolumeChooser.h"
#include "FS/ConvertView.h"
#include "FS/NapsView.h"
#include "File/File.h"
#include "File/MappedFile.h"
#include "Pellix/Exception.h"
#include "Pellix/Log.h"
#include "Pellix/Printable.h"
#include "Pellix/Version.h"
#include "bin/common/MountDir.h"
#include "bin/common/Options.h"
#include "bin/common/Session.h"
#include "bin/common/SignalBlock.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Daemon {

namespace {

enum OptionKey { kKeyHelp, kKeyVersion };

#define DAEMON_OPT(templ, field, value)                                                            \
    fuse_opt {                                                                                     \
        templ, offsetof(Options, field), value                                                     \
    }

// The options every daemon takes; "-d" only where the daemon traces requests itself, since
// otherwise it goes on to libfuse.
std::vector<fuse_opt> optionTable(const Program& program) {
    std::vector<fuse_opt> table = {
        FUSE_OPT_KEY("-h", kKeyHelp),
        FUSE_OPT_KEY("--help", kKeyHelp),
        FUSE_OPT_KEY("-V", kKeyVersion),
        FUSE_OPT_KEY("--version", kKeyVersion),
        DAEMON_OPT("-v", verbose, 1),
        DAEMON_OPT("-w", readWrite, 1),
        DAEMON_OPT("rw", readWrite, 1),
        DAEMON_OPT("--format=%s", format, 0),
        DAEMON_OPT("format=%s", format, 0),
        DAEMON_OPT("naps", naps, 1),
        DAEMON_OPT("convert", convert, 1),
        DAEMON_OPT("convert=color", convert, 1),
        DAEMON_OPT("convert=mono", convert, 2),
        DAEMON_OPT("timeout=%lf", timeout, 0),
        DAEMON_OPT("--partition=%u", partition, 0),
        DAEMON_OPT("partition=%u", partition, 0),
        DAEMON_OPT("--list", list, 1),
        DAEMON_OPT("nonempty", nonempty, 1),
    };
    if (program.tracesRequests)
        table.push_back(DAEMON_OPT("-d", debug, 1));
    table.push_back(FUSE_OPT_END);
    return table;
}

// What the option callback fills besides the option record, which libfuse hands it as its data.
struct Parse {
    const Program* program = nullptr;
    std::string image;
};
Parse parse;

// What a --format name stands for, as the usage shows it.
const char* formatDescription(const std::string& name) {
    static const std::vector<std::pair<std::string, const char*>> kDescriptions = {
        {"dc42", "DiskCopy 4.2 Image"},
        {"davex", "Davex Disk Image"},
        {"sdk", "ShrinkIt Disk Image"},
        {"2img", "Universal Disk Image"},
        {"do", "DOS Order Disk Image"},
        {"po", "ProDOS Order Disk Image (default)"},
        {"woz", "WOZ Disk Image (read-only)"},
        {"nib", "Nibble Disk Image (read-only)"},
        {"gz", "gzip file holding any of these (read-only)"},
    };
    for (const auto& [format, description] : kDescriptions)
        if (format == name)
            return description;
    return "";
}

void printUsage(const Program& program) {
    std::string usage = program.usageHeader;
    const std::string version = "@VERSION@";
    if (const size_t at = usage.find(version); at != std::string::npos)
        usage.replace(at, version.size(), Pellix::kVersion);
    // What concerns an image is not offered where a directory is served.
    const bool image = !program.openDirectory;
    usage += "Options:\n"
             "  -d                debug\n"
             "  -f                stay in the foreground\n"
             "  -s                serve with one thread\n"
             "  -r                readonly\n";
    if (image)
        usage += program.openWritable ? "  -w                mount writable (also -o rw)\n"
                                      : "  -w                mount writable [not yet]\n";
    usage += "  -v                verbose\n";
    if (image) {
        usage += "  --format=format   specify the disk image format. Valid values are:\n";
        for (const char* format : program.formats) {
            std::string line = std::string("                    ") + format;
            line.resize(26, ' ');
            usage += line + formatDescription(format) + "\n";
        }
        usage += "  --list            list the image's partitions and what each holds, and exit\n"
                 "  --partition=N     serve partition N (1-based) of a partitioned image\n";
    }
    usage += "  -o naps           file types in the names, resource forks as files\n"
             "  -o timeout=SEC    how long the kernel keeps names and attributes (default 1)\n"
             "  -o opt1,opt2...   other mount parameters.\n"
             "  -h, --help        this text\n"
             "  -V, --version     the version\n";
    for (const char* line : program.extraUsage)
        usage += std::string(line) + "\n";
    std::fputs(usage.c_str(), program.usageStream);
    std::fflush(program.usageStream);
}

// The first argument that is not an option is the image and is dropped; a later one is kept for
// libfuse as the mount point.
int onOption(void*, const char* arg, int key, fuse_args*) {
    switch (key) {
    case FUSE_OPT_KEY_NONOPT:
        if (parse.image.empty()) {
            parse.image = arg;
            return 0;
        }
        return 1;
    case kKeyHelp:
        printUsage(*parse.program);
        std::exit(0);
    case kKeyVersion:
        std::printf("%s %s\n", parse.program->name, Pellix::kVersion);
        std::fflush(stdout);
        std::exit(0);
    default:
        return 1;
    }
}

// The image's file name, as the lines that name it show it.
// The image as it is named from where the daemon started: once detached, it works from "/".
std::string absoluteImage(const std::string& image) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(image, error);
    return error ? image : absolute.string();
}

std::string shownImageName(const std::string& image) {
    const size_t slash = image.find_last_of('/');
    return Pellix::Printable(slash == std::string::npos ? image : image.substr(slash + 1));
}

// Writing: what "-w" refuses before anything is mounted, and the lock that keeps one writer
// per image. Each refusal names the image and ends the daemon with status 1.

void refuse(const Program& program, const std::string& image, const std::string& why) {
    std::fprintf(stderr, "%s: %s: %s\n", program.name, Pellix::Printable(image).c_str(),
                 Pellix::Printable(why).c_str());
}

// Before the image is opened for writing: what it is decides (a ShrinkIt archive is an
// extracted copy, its changes would go nowhere), and whether the user may write it. -1 when
// nothing refuses.
int refuseWritableImage(const Program& program, const std::string& image, unsigned imageType) {
    struct stat st;
    if (::stat(image.c_str(), &st) < 0) {
        refuse(program, image, std::strerror(errno));
        return 1;
    }
    // A device is written as it is; anything but a file is refused when it is opened.
    if (!S_ISREG(st.st_mode))
        return -1;
    if (::access(image.c_str(), W_OK) < 0) {
        refuse(program, image,
               std::string("the image cannot be written (") + std::strerror(errno) + ")");
        return 1;
    }
    unsigned type = imageType;
    if (type == 0) {
        try {
            MappedFile file(image.c_str(), File::ReadOnly);
            type = Device::BlockDevice::ImageType(&file, Device::kImageTypeProDOSOrder);
        } catch (const std::exception&) {
            return -1; // opening says what is wrong
        }
    }
    if (type == Device::kImageTypeSDK) {
        refuse(program, image, "ShrinkIt archives are mounted read-only");
        return 1;
    }
    if (type == Device::kImageTypeNibble || type == Device::kImageTypeWOZ) {
        refuse(program, image, "nibble and WOZ images are mounted read-only");
        return 1;
    }
    return -1;
}

// After: a device that still cannot be written says why.
int refuseWritableDevice(const Program& program, const std::string& image,
                         Device::BlockDevice& device) {
    if (!device.readOnly())
        return -1;
    if (dynamic_cast<Device::NibbleDisk*>(&device))
        refuse(program, image, "nibble images are mounted read-only");
    else if (auto* universal = dynamic_cast<Device::UniversalDiskImage*>(&device);
             universal && (universal->flags() & Device::UniversalDiskImage::kLocked))
        refuse(program, image, "the 2IMG image is locked; it is mounted read-only");
    else
        refuse(program, image, "the image cannot be written");
    return 1;
}

int openWritableVolume(const Program& program, const std::string& image,
                       std::shared_ptr<Device::BlockDevice> device,
                       std::unique_ptr<FS::Volume>& volume) {
    try {
        volume = program.openWritable(device);
        // An engine may have reserved only the blocks its volume spans; for the others every
        // block's room is reserved here, before the image is watched (the watch would take the
        // reservation for another program's write).
        device->reserveAll();
    } catch (const Pellix::POSIXException& e) {
        refuse(program, image, Pellix::UserMessage(e));
        return 1;
    }
    return -1;
}

// Locks the image for the life of the daemon: exclusively for writing, shared for reading, so
// that a writer never has another mount beside it. A lock of an open file description, kept
// by the detached daemon too.
int lockImage(const Program& program, const std::string& image, bool writable, File& lock) {
    // Never waits on a FIFO; what is not a file or a device is refused when it is opened.
    lock.adopt(::open(image.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!lock.isValid())
        return -1; // opening the image says what is wrong
    struct stat st;
    if (::fstat(lock.fd(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        return -1;
    if (::flock(lock.fd(), (writable ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0)
        return -1;
    if (errno != EWOULDBLOCK) {
        refuse(program, image, std::string("cannot be locked (") + std::strerror(errno) + ")");
        return 1;
    }
    refuse(program, image,
           writable ? "the image is mounted already; a writable mount must be its only one"
                    : "the image is mounted writable; it cannot be mounted again meanwhile");
    return 1;
}

// The one line of a start-up failure, after the program's name; under -d the library's own
// words follow on a line of their own. Returns `status`.
int say(const Program& program, const std::string& line, const std::exception* e, bool debug,
        int status) {
    std::fprintf(stderr, "%s: %s\n", program.name, line.c_str());
    if (debug && e)
        std::fprintf(stderr, "%s: detail: %s\n", program.name,
                     Pellix::Printable(e->what()).c_str());
    return status;
}

// The image, and why.
int fail(const Program& program, const std::string& name, const std::string& why,
         const std::exception* e, bool debug, int status) {
    return say(program, name + ": " + Pellix::Printable(why), e, debug, status);
}

// Why a file could not be opened as the container tried: a line and its exit status. A file
// that is not there, not a file, or not of the kind tried is refused (1), saying which
// container was tried and what the contents look like; one whose header names the container
// that failed is that container, damaged (255), unless what failed is a limit or a kind of
// disk nothing here reads (1).
int refuseOpen(const Program& program, const std::string& image, unsigned imageType,
               const Pellix::Exception& e, bool debug) {
    const std::string name = shownImageName(image);
    struct stat st;
    if (::stat(image.c_str(), &st) != 0)
        return fail(program, name, std::strerror(errno), &e, debug, 1);
    const int error = e.error();
    const bool posix = dynamic_cast<const Pellix::POSIXException*>(&e) != nullptr;
    // What the file is says it all; the errno that carried it says less.
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        return fail(program, name, Pellix::UserMessage(e, false), &e, debug, 1);
    if (error == EMEDIUMTYPE || (posix && (error == EFBIG || error == ENOMEM || error == EACCES ||
                                           error == EPERM || error == EROFS)))
        return fail(program, name, Pellix::UserMessage(e, error != EMEDIUMTYPE), &e, debug, 1);
    const Device::FileIdentity identity = Device::FileSignature::Identify(image.c_str());
    const std::string refusal =
        Device::VolumeChooser::RefuseFile(program.name, name, identity, imageType);
    if (!refusal.empty()) {
        std::fprintf(stderr, "%s\n", refusal.c_str());
        return 1;
    }
    if (Device::FileSignature::ContainerType(identity.kind) != 0)
        return fail(program, name, Pellix::UserMessage(e), &e, debug, 255);
    const std::string tried = imageType
                                  ? "is not " + Device::FileSignature::DescribeContainer(imageType)
                                  : "is not a disk image this program knows";
    const std::string why = identity.size % Device::kBlockSize
                                ? "its " + std::to_string(identity.size) +
                                      " bytes are not a whole number of 512-byte blocks"
                                : "it does not begin with that kind's header";
    return say(program,
               name + " " + tried + " (" + why +
                   "), and its contents match no other kind this program opens",
               &e, debug, 1);
}

// Opens the image and makes the volume; an exit status when that fails, -1 when it worked. An
// image that holds another file system than the daemon's, or none, or that is a file of a kind
// no container opens, is refused with one line saying what it is (status 1); one that is what
// it claims but damaged gets one line saying why (status 255).
int openVolume(const Program& program, const std::string& image, unsigned imageType,
               unsigned partition, bool writable, bool debug, std::unique_ptr<FS::Volume>& volume) {
    const std::string name = shownImageName(image);
    try {
        std::shared_ptr<Device::BlockDevice> device;
        try {
            device = Device::BlockDevice::Open(
                image.c_str(), writable ? File::ReadWrite : File::ReadOnly, imageType);
        } catch (const Pellix::Exception& e) {
            // Writing needs room on the host for the image's blocks: one more refusal of -w.
            if (writable && e.error() == ENOSPC)
                return fail(program, name, Pellix::UserMessage(e), &e, debug, 1);
            return refuseOpen(program, image, imageType, e, debug);
        }
        if (!device)
            return fail(program, name, "no container of this program opens it", nullptr, debug, 1);
        Device::VolumeChoice choice = Device::VolumeChooser::Choose(
            device, program.name, name, Device::VolumeChooser::ServedBy(program.name), partition,
            image.c_str());
        if (!choice.refusal.empty()) {
            std::fprintf(stderr, "%s\n", choice.refusal.c_str());
            return choice.damaged ? 255 : 1;
        }
        if (!choice.notice.empty())
            std::fprintf(stderr, "%s\n", choice.notice.c_str());
        if (writable) {
            if (int status = refuseWritableDevice(program, image, *choice.device); status >= 0)
                return status;
            return openWritableVolume(program, image, std::move(choice.device), volume);
        }
        volume = program.open(std::move(choice.device), absoluteImage(image));
        if (!volume)
            return fail(program, name, "it holds no volume this program can mount", nullptr, debug,
                        1);
    } catch (const Pellix::POSIXException& e) {
        // An image that cannot be opened for writing is one more refusal of -w.
        return fail(program, name, Pellix::UserMessage(e), &e, debug, writable ? 1 : 255);
    } catch (const std::exception& e) {
        return fail(program, name, Pellix::UserMessage(e), &e, debug, 255);
    }
    return -1;
}

// The volume of a directory the daemon serves instead of an image; as openVolume.
int openDirectoryVolume(const Program& program, const std::string& directory, bool debug,
                        std::unique_ptr<FS::Volume>& volume) {
    try {
        volume = program.openDirectory(absoluteImage(directory));
    } catch (const std::exception& e) {
        return fail(program, Pellix::Printable(directory), Pellix::UserMessage(e), &e, debug, 1);
    }
    return -1;
}

// --list: the partitions of the image, and for a disk decoded from nibbles the sectors that
// could not be read. 0 when the image opened.
int listImage(const Program& program, const std::string& image, unsigned imageType) {
    try {
        std::shared_ptr<Device::BlockDevice> device =
            Device::BlockDevice::Open(image.c_str(), File::ReadOnly, imageType);
        Device::PartitionTable::PrintListing(stdout, *device, shownImageName(image));
        // The disk decoded above: opened again, it would be decoded again.
        if (auto* disk = dynamic_cast<Device::NibbleDisk*>(device.get()))
            disk->list(stdout);
        return 0;
    } catch (const Pellix::Exception& e) {
        return refuseOpen(program, image, imageType, e, false);
    } catch (const std::exception& e) {
        return fail(program, shownImageName(image), Pellix::UserMessage(e), &e, false, 255);
    }
}

// The name the mount directory is made for: a name holding a character that cannot be part of
// one directory name (or of a macOS volume name), or no name at all, is replaced by the
// daemon's fallback when it has one.
std::string mountDirName(const Program& program, const std::string& volumeName) {
    if (volumeName.empty() || volumeName.find_first_of("/\\:") != std::string::npos)
        return program.fallbackMountDirName ? program.fallbackMountDirName : "";
    return Pellix::Printable(volumeName);
}

// Whether the daemon mounts on the directory: not on one that holds anything unless the
// "nonempty" option is given, since what it holds is hidden while mounted.
bool mountableOn(const char* mountPoint, const Options& options) {
    if (options.nonempty)
        return true;
    std::error_code error;
    std::filesystem::directory_iterator entries(mountPoint, error);
    return error || entries == std::filesystem::directory_iterator();
}

} // namespace

Program flatVolumeProgram(const char* name) {
    Program program{};
    program.name = name;
    program.subtype = name;
    program.usageHeader =
        std::string(name) + " @VERSION@\n\nusage:\n" + name + " [options] diskimage [mountpoint]\n";
    program.formats = {"dc42", "davex", "2img", "sdk", "do", "po", "woz", "nib", "gz"};
    program.usageStream = stdout;
    program.announces = true;
    program.commandLineStatus = 255;
    program.presentation.dotEntries = true;
    return program;
}

int run(int argc, char* argv[], const Program& program) {
    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    Options options;
    parse.program = &program;
    const std::vector<fuse_opt> table = optionTable(program);
    if (fuse_opt_parse(&args, &options, table.data(), onOption) == -1)
        return 1;
    const std::string image = parse.image;
    if (image.empty()) {
        printUsage(program);
        fuse_opt_free_args(&args);
        return 1;
    }
    unsigned imageType = 0;
    if (!imageTypeFor(options.format, image, &imageType)) {
        std::string known;
        for (const std::string& name : Device::BlockDevice::FormatNames())
            known += (known.empty() ? "" : ", ") + name;
        std::fprintf(stderr, "%s: unknown format ``%s''; the formats are %s\n", program.name,
                     Pellix::Printable(options.format).c_str(), known.c_str());
        fuse_opt_free_args(&args);
        return 1;
    }

    File::EnsureStandardDescriptors();
    pinLocalTimeZone();
    if (options.list) {
        fuse_opt_free_args(&args);
        return listImage(program, image, imageType);
    }
    const bool writable = options.readWrite && program.openWritable;
    // A converted file has no way back into the one it shows.
    if (options.convert && options.readWrite) {
        refuse(program, image, "-o convert mounts read-only; it cannot be used with -w");
        fuse_opt_free_args(&args);
        return 1;
    }
    if (writable) {
        if (int status = refuseWritableImage(program, image, imageType); status >= 0) {
            fuse_opt_free_args(&args);
            return status;
        }
    }
    File imageLock;
    if (int status = lockImage(program, image, writable, imageLock); status >= 0) {
        fuse_opt_free_args(&args);
        return status;
    }
    // Under -d a refusal adds the library's own words to its line.
    bool debug = options.debug != 0;
    for (int i = 1; i < argc; ++i)
        debug = debug || std::strcmp(argv[i], "-d") == 0 || std::strcmp(argv[i], "-odebug") == 0;
    std::unique_ptr<FS::Volume> volume;
    if (int status = program.openDirectory ? openDirectoryVolume(program, image, debug, volume)
                                           : openVolume(program, image, imageType,
                                                        static_cast<unsigned>(options.partition),
                                                        writable, debug, volume);
        status >= 0) {
        fuse_opt_free_args(&args);
        return status;
    }
    const std::string volumeName = volume->name();
    if (options.naps)
        volume = std::make_unique<FS::NapsView>(std::move(volume));
    if (options.convert)
        volume = std::make_unique<FS::ConvertView>(
            std::move(volume), Convert::Converters::Settings{options.convert == 2});

    addVolumeOptions(&args, program.fsName ? program.fsName : Pellix::Printable(volumeName),
                     program.subtype);
    // Whatever does not write is read-only at the kernel: a file may show a write bit (it is not
    // locked) on a mount that does not write.
    if (!writable || options.convert)
        fuse_opt_add_arg(&args, "-oro");
    if (program.announces && options.readWrite && !writable)
        std::fprintf(stderr, "Warning:  write support is not yet enabled.\n");
    FuseConnection::AddMountOptions(&args, writable, options.nonempty != 0);

    FuseConnection::CommandLine commandLine;
    if (FuseConnection::ParseCommandLine(&args, commandLine) == -1) {
        if (program.commandLineStatus == 255)
            printUsage(program);
        fuse_opt_free_args(&args);
        return program.commandLineStatus;
    }
    char* mountPoint = commandLine.mountPoint;
    bool foreground = commandLine.foreground;
    // libfuse would mount on a file too, and every request would then fail: a mount point that
    // is there but not a directory is refused before anything is mounted.
    struct stat mountStat;
    if (mountPoint && *mountPoint && ::stat(mountPoint, &mountStat) == 0 &&
        !S_ISDIR(mountStat.st_mode)) {
        std::fprintf(stderr, "%s: %s is not a directory\n", program.name,
                     Pellix::Printable(mountPoint).c_str());
        std::free(mountPoint);
        fuse_opt_free_args(&args);
        return 1;
    }
    if (program.tracesRequests && options.debug) {
        foreground = true;
        Pellix::Log::SetTracing(true);
    }

    std::string createdDir;
    SignalBlock signals;
    std::string noMountPoint;
    if (!mountPoint || !*mountPoint) {
        if (make_mount_dir(mountDirName(program, volumeName), createdDir, noMountPoint)) {
            std::free(mountPoint);
            mountPoint = strdup(createdDir.c_str());
        }
    } else if (!mountableOn(mountPoint, options)) {
        // Refused before the "Mounting" line, saying why.
        std::fprintf(stderr,
                     "%s: %s: the mount point is not empty (mount there anyway with -o "
                     "nonempty)\n",
                     program.name, Pellix::Printable(mountPoint).c_str());
        std::free(mountPoint);
        fuse_opt_free_args(&args);
        return 1;
    }
    int status = 1;
    if (!mountPoint || !*mountPoint) {
        std::fprintf(stderr, "%s: %s: no mount point was given, and none could be made: %s\n",
                     program.name, shownImageName(image).c_str(),
                     Pellix::Printable(noMountPoint).c_str());
    } else {
        if (program.announces) {
            // Before the mount appears, so that whoever waits for the mount finds the line.
            std::printf("Mounting ``%s'' on ``%s''\n", Pellix::Printable(volumeName).c_str(),
                        Pellix::Printable(mountPoint).c_str());
            std::fflush(stdout);
        }
        Presentation presentation = program.presentation;
        if (options.timeout >= 0)
            presentation.timeout = options.timeout;
        // A writable mount is watched too: the lock binds only those who ask for it.
        // A collection looks at each of its images itself.
        FuseLayer layer(*volume, presentation,
                        program.openDirectory ? std::string() : absoluteImage(image));
        const SessionSettings settings{
            &FuseLayer::Operations(volume->writable()),
            &layer,
            foreground,
            commandLine.multithreaded,
            program.name,
            [&](FuseConnection& connection) { layer.started(connection); },
            [&] { layer.stopping(); }};
        status =
            mountAndServe(mountPoint, &args, settings, signals) != 0 || layer.lostData() ? 1 : 0;
    }

    fuse_opt_free_args(&args);
    std::free(mountPoint);
    volume.reset();
    if (!createdDir.empty())
        ::rmdir(createdDir.c_str());
    return status;
}

} // namespace Daemon
