// mkfs.pascal: makes a new Apple Pascal volume in a disk image or on a block device, blank or
// bootable with the system files of a Pascal system disk the user has.

#include "Device/BlockDevice.h"
#include "Device/NewImage.h"
#include "Pascal/Check.h"
#include "Pascal/Format.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Exception.h"
#include "bin/mkfs_common/CommandLine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kProgram = "mkfs.pascal";

void usage(std::FILE* out) {
    std::fprintf(
        out,
        "usage: %s [-L NAME] [-s SIZE] [-t CONTAINER] [--boot-from IMAGE [--system FILE]...]\n"
        "                   [--force] OUTPUT\n\n"
        "  -L, --label NAME      the volume name, 1 to 7 characters (default: OUTPUT's name,\n"
        "                        else BLANK)\n"
        "  -s, --size SIZE       140k or 800k (default: 140k; 800k for dc42)\n"
        "  -t, --type CONTAINER  po, do, 2mg, 2mg-do, dc42 (default: by OUTPUT's extension,\n"
        "                        else po)\n"
        "  -b, --boot-from IMAGE copy the boot blocks, SYSTEM.APPLE, SYSTEM.PASCAL,\n"
        "                        SYSTEM.MISCINFO and SYSTEM.CHARSET from a Pascal system disk\n"
        "      --system FILE     a file to copy instead of SYSTEM.MISCINFO and SYSTEM.CHARSET\n"
        "                        (repeatable)\n"
        "  -f, --force           replace an existing OUTPUT, or write to a block device\n"
        "  -h, --help            this help\n"
        "  -V, --version         the version\n",
        kProgram);
}

int refuse(const std::string& what, const std::string& why) {
    return Mkfs::Refuse(kProgram, what, why);
}

int refuse(const std::string& what, const Pellix::Exception& e) {
    return Mkfs::Refuse(kProgram, what, e);
}

std::string defaultName(const std::string& output) {
    std::string name = Device::filename(output);
    return Pascal::VolumeEntry::ValidName(name.c_str()) ? name : "BLANK";
}

} // namespace

int main(int argc, char* argv[]) {
    Mkfs::CommandLine line;
    if (const std::optional<int> status = line.parse(argc, argv, kProgram, usage))
        return *status;
    const auto& [label, size, container, bootFrom, systemFiles, force, output] = line;

    bool dosOrder = false;
    unsigned type = 0;
    const size_t dot = output.rfind('.');
    type = Device::NewImage::ContainerType(
        container.empty() ? (dot == std::string::npos ? "po" : output.substr(dot + 1)) : container,
        dosOrder);
    if (type == Device::kImageTypeDavex || (!type && !container.empty()))
        return refuse(container.empty() ? output : container,
                      "not a container mkfs.pascal makes (po, do, 2mg, 2mg-do, dc42)");
    if (!type)
        type = Device::kImageTypeProDOSOrder;
    const std::string name = label.empty() ? defaultName(output) : label;
    if (!Pascal::VolumeEntry::ValidName(name.c_str()))
        return refuse(name, "not a Pascal volume name (1 to 7 characters, none of $ = ? , :)");
    unsigned blocks = type == Device::kImageTypeDC42 ? 1600 : 280;
    if (!size.empty()) {
        blocks = static_cast<unsigned>(Device::NewImage::Blocks(size));
        if (blocks != 280 && blocks != 1600)
            return refuse(size, "not a size of a Pascal disk (140k or 800k)");
    }
    if (type == Device::kImageTypeDC42 && blocks != 1600)
        return refuse(output, "a DiskCopy 4.2 image of a Pascal disk holds 800k");

    try {
        // Everything is checked, and the system disk read, before anything is made.
        Pascal::Format::SystemDisk system;
        if (!bootFrom.empty()) {
            try {
                system = Pascal::Format::ReadSystem(
                    Device::BlockDevice::OpenImage(bootFrom.c_str(), File::ReadOnly), systemFiles);
            } catch (const Pellix::Exception& e) {
                return refuse(bootFrom, e);
            }
        }

        Device::NewImage image(output, force);
        // The engine makes a volume of the whole device.
        if (image.isBlockDevice())
            blocks = std::min(image.deviceBlocks(), 65535u);
        {
            std::shared_ptr<Device::BlockDevice> device =
                image.create(blocks, type, dosOrder, name);
            Pascal::VolumeEntry::Create(device, name.c_str());
            if (!bootFrom.empty())
                Pascal::Format::InstallSystem(device, system);
            device->sync();
            // What was made is what a reader finds: checked before it gets its name.
            const Pascal::CheckReport report = Pascal::Check::Run(*device);
            if (!report.sound())
                return refuse(output, "the new volume fails its check: " + report.problems.front());
            if (report.files != system.files.size())
                return refuse(output, "the new volume does not hold the system files");
        }
        image.commit();
        std::string files;
        for (const auto& file : system.files)
            files += (files.empty() ? "" : ", ") + file.name;
        std::string shown = name;
        for (char& c : shown)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::printf("%s: Apple Pascal volume %s:, %u blocks%s%s\n", output.c_str(), shown.c_str(),
                    blocks, files.empty() ? "" : ", bootable with ", files.c_str());
        return 0;
    } catch (const Pellix::Exception& e) {
        return refuse(output, e);
    } catch (const std::exception& e) {
        return refuse(output, e.what());
    }
}
