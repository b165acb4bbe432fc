// mkfs.dos33: makes a new DOS 3.3 volume in a disk image, blank or bootable with the DOS image
// of a DOS 3.3 system disk the user has.

#include "DOS/Check.h"
#include "DOS/Disk.h"
#include "DOS/Format.h"
#include "Device/BlockDevice.h"
#include "Device/NewImage.h"
#include "Pellix/Exception.h"
#include "Pellix/Version.h"

#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <optional>
#include <string>

namespace {

constexpr const char* kProgram = "mkfs.dos33";

void usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: %s [-V VOLUME_NUMBER] [-t CONTAINER] [--tracks 35|40]\n"
                 "                  [--boot-from IMAGE [--hello NAME]] [--force] OUTPUT\n\n"
                 "  -V, --volume NUMBER   the volume number, 1 to 254 (default 254)\n"
                 "  -t, --type CONTAINER  do, po, 2mg, 2mg-do (default: by OUTPUT's extension,\n"
                 "                        else do)\n"
                 "      --tracks N        35 or 40 tracks (default 35)\n"
                 "  -b, --boot-from IMAGE copy the DOS image (tracks 0 to 2) of a DOS 3.3 system\n"
                 "                        disk, so that the new disk boots\n"
                 "      --hello NAME      the program it runs at boot (default: the system\n"
                 "                        disk's)\n"
                 "  -f, --force           replace an existing OUTPUT\n"
                 "  -h, --help            this help\n"
                 "      --version         the version\n",
                 kProgram);
}

int refuse(const std::string& what, const std::string& why) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, what.c_str(), why.c_str());
    return 1;
}

// A number of the command line, whole, or nothing.
std::optional<unsigned> number(const char* text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (!*text || *end || value > 0xFFFF)
        return std::nullopt;
    return static_cast<unsigned>(value);
}

} // namespace

int main(int argc, char* argv[]) {
    std::string container, bootFrom;
    std::optional<std::string> hello;
    unsigned volume = 254, tracks = 35;
    bool force = false;
    enum { kTracks = 256, kHello, kVersion };
    const option options[] = {{"volume", required_argument, nullptr, 'V'},
                              {"type", required_argument, nullptr, 't'},
                              {"tracks", required_argument, nullptr, kTracks},
                              {"boot-from", required_argument, nullptr, 'b'},
                              {"hello", required_argument, nullptr, kHello},
                              {"force", no_argument, nullptr, 'f'},
                              {"help", no_argument, nullptr, 'h'},
                              {"version", no_argument, nullptr, kVersion},
                              {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "V:t:b:fh", options, nullptr)) != -1;) {
        switch (c) {
        case 'V': {
            const std::optional<unsigned> n = number(optarg);
            if (!n)
                return refuse(optarg, "not a volume number");
            volume = *n;
            break;
        }
        case 't':
            container = optarg;
            break;
        case kTracks: {
            const std::optional<unsigned> n = number(optarg);
            if (!n || (*n != 35 && *n != 40))
                return refuse(optarg, "a disk of 35 or 40 tracks is made");
            tracks = *n;
            break;
        }
        case 'b':
            bootFrom = optarg;
            break;
        case kHello:
            hello = optarg;
            break;
        case 'f':
            force = true;
            break;
        case 'h':
            usage(stdout);
            return 0;
        case kVersion:
            std::printf("%s %s\n", kProgram, Pellix::kVersion);
            return 0;
        default:
            usage(stderr);
            return 2;
        }
    }
    if (argc - optind != 1) {
        usage(stderr);
        return 2;
    }
    const std::string output = argv[optind];
    if (hello && bootFrom.empty())
        return refuse("--hello", "needs --boot-from: a disk without DOS runs nothing at boot");

    bool dosOrder = false;
    unsigned type = 0;
    const size_t dot = output.rfind('.');
    const std::string named = !container.empty()         ? container
                              : dot == std::string::npos ? std::string("do")
                                                         : output.substr(dot + 1);
    type = Device::NewImage::ContainerType(named, dosOrder);
    if (type != Device::kImageTypeDOSOrder && type != Device::kImageTypeProDOSOrder &&
        type != Device::kImageType2IMG) {
        if (!container.empty())
            return refuse(container, "not a container mkfs.dos33 makes (do, po, 2mg, 2mg-do)");
        type = Device::kImageTypeDOSOrder;
    }

    try {
        // Everything is checked, and the system disk read, before anything is made.
        DOS::Format::Validate(volume, tracks, hello);
        std::optional<DOS::Format::SystemImage> system;
        if (!bootFrom.empty()) {
            std::shared_ptr<Device::BlockDevice> source;
            try {
                source =
                    Device::BlockDevice::Open(bootFrom.c_str(), File::ReadOnly,
                                              Device::BlockDevice::ImageType(bootFrom.c_str(), 0));
                if (!source)
                    return refuse(bootFrom, "not a disk image of a kind pellix reads");
                system = DOS::Format::ReadSystem(source);
            } catch (const Pellix::Exception& e) {
                return refuse(bootFrom, e.what());
            }
            if (hello && system->greeting.empty())
                return refuse(bootFrom, "its DOS image keeps no greeting name where DOS 3.3 "
                                        "keeps it, so --hello cannot set one");
        }

        Device::NewImage image(output, force);
        if (image.isBlockDevice())
            return refuse(output, "mkfs.dos33 makes image files, not block devices");
        const unsigned blocks = tracks * DOS::Format::kSectorsPerTrack / 2;
        {
            std::shared_ptr<Device::BlockDevice> device =
                image.create(blocks, type, dosOrder, "DOS 3.3");
            DOS::Format::Volume(*device, volume, tracks, system ? &*system : nullptr, hello);
            device->sync();
            // What was made is what a reader finds: checked before it gets its name.
            const DOS::CheckReport report = DOS::Check::Run(*DOS::Disk::Open(device));
            if (!report.sound() || !report.warnings.empty())
                return refuse(output,
                              "the new volume fails its check: " +
                                  (report.sound() ? report.warnings : report.problems).front());
        }
        image.commit();
        const std::string greeting = hello ? *hello : system ? system->greeting : "";
        std::printf("%s: DOS 3.3 volume %u, %u tracks%s%s\n", output.c_str(), volume, tracks,
                    system ? ", bootable" : "",
                    greeting.empty() ? "" : (", greeting program " + greeting).c_str());
        return 0;
    } catch (const Pellix::Exception& e) {
        return refuse(output, e.what());
    } catch (const std::exception& e) {
        return refuse(output, e.what());
    }
}
