// mkfs.prodos: makes a new ProDOS volume in a disk image or on a block device, blank or
// bootable with the system files of a ProDOS system disk the user has.

#include "Device/BlockDevice.h"
#include "Device/NewImage.h"
#include "Pellix/Exception.h"
#include "ProDOS/Check.h"
#include "ProDOS/FileName.h"
#include "ProDOS/Format.h"
#include "bin/mkfs_common/CommandLine.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kProgram = "mkfs.prodos";

void usage(std::FILE* out) {
    std::fprintf(
        out,
        "usage: %s [-L NAME] [-s SIZE] [-t CONTAINER] [--boot-from IMAGE [--system FILE]...]\n"
        "                   [--force] OUTPUT\n\n"
        "  -L, --label NAME      the volume name (default: OUTPUT's name, else BLANK)\n"
        "  -s, --size SIZE       blocks (up to 65535), or 140k, 800k, 32m ... (default: the\n"
        "                        container's usual disk; a block device's whole size)\n"
        "  -t, --type CONTAINER  po, hdv, do, 2mg, 2mg-do, dc42, davex (default: by OUTPUT's\n"
        "                        extension, else po)\n"
        "  -b, --boot-from IMAGE copy the boot blocks, PRODOS and BASIC.SYSTEM from a ProDOS\n"
        "                        system disk\n"
        "      --system FILE     a system file to copy instead of BASIC.SYSTEM (repeatable)\n"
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

// The usual disk of each container: a 5.25-inch floppy for the 140K kinds, a 3.5-inch one for
// those made for 800K disks, the largest volume for a hard-disk image.
unsigned defaultBlocks(unsigned type, bool dosOrder, const std::string& output) {
    if (type == Device::kImageTypeDOSOrder || dosOrder)
        return 280;
    if (type == Device::kImageType2IMG || type == Device::kImageTypeDC42 ||
        type == Device::kImageTypeDavex)
        return 1600;
    const size_t dot = output.rfind('.');
    if (dot != std::string::npos && output.substr(dot) == ".hdv")
        return ProDOS::Format::kMaxBlocks;
    return 280;
}

std::string defaultName(const std::string& output) {
    std::string name = Device::filename(output);
    return ProDOS::FileName::Test(name) == 0 ? name : "BLANK";
}

} // namespace

int main(int argc, char* argv[]) {
    Mkfs::CommandLine line;
    if (const std::optional<int> status = line.parse(argc, argv, kProgram, usage))
        return *status;
    const auto& [label, size, container, bootFrom, systemFiles, force, output] = line;

    bool dosOrder = false;
    unsigned type = 0;
    if (!container.empty()) {
        type = Device::NewImage::ContainerType(container, dosOrder);
        if (!type)
            return refuse(container, "not a container mkfs.prodos makes (po, hdv, do, 2mg, "
                                     "2mg-do, dc42, davex)");
    } else {
        type = Device::NewImage::ContainerType(output.substr(output.rfind('.') + 1), dosOrder);
        if (!type || output.rfind('.') == std::string::npos)
            type = Device::kImageTypeProDOSOrder;
    }
    const std::string name = label.empty() ? defaultName(output) : label;

    try {
        // Everything is checked, and the system disk read, before anything is made.
        uint64_t blocks = 0;
        if (!size.empty()) {
            blocks = Device::NewImage::Blocks(size);
            if (blocks == 0)
                return refuse(size, "not a size (blocks, or a number with k or m)");
            // 32m is the largest device; its volume is one block short of it.
            if (blocks == ProDOS::Format::kMaxBlocks + 1 && size.back() > '9')
                blocks = ProDOS::Format::kMaxBlocks;
        }
        ProDOS::Format::SystemDisk system;
        if (!bootFrom.empty()) {
            try {
                system = ProDOS::Format::ReadSystem(
                    Device::BlockDevice::OpenImage(bootFrom.c_str(), File::ReadOnly), systemFiles);
            } catch (const Pellix::Exception& e) {
                return refuse(bootFrom, e);
            }
        }

        Device::NewImage image(output, force);
        if (image.isBlockDevice()) {
            if (blocks == 0)
                blocks = std::min<unsigned>(image.deviceBlocks(), ProDOS::Format::kMaxBlocks);
            if (blocks > image.deviceBlocks())
                return refuse(output, "the device has only " +
                                          std::to_string(image.deviceBlocks()) + " blocks");
        } else if (blocks == 0) {
            blocks = defaultBlocks(type, dosOrder, output);
        }
        ProDOS::Format::Validate(name, static_cast<unsigned>(std::min<uint64_t>(blocks, ~0u)));
        if ((type == Device::kImageTypeDOSOrder || dosOrder) && blocks % 8 &&
            !image.isBlockDevice())
            return refuse(output, "a DOS-order image holds whole tracks: a multiple of 8 blocks");
        if (type == Device::kImageTypeDC42 && blocks != 800 && blocks != 1600 && blocks != 1440 &&
            blocks != 2880 && !image.isBlockDevice())
            return refuse(output, "a DiskCopy 4.2 image holds 400k, 720k, 800k or 1440k");

        {
            std::shared_ptr<Device::BlockDevice> device =
                image.create(static_cast<unsigned>(blocks), type, dosOrder, name);
            ProDOS::Format::Volume(*device, name, static_cast<unsigned>(blocks),
                                   std::time(nullptr));
            if (!bootFrom.empty())
                ProDOS::Format::InstallSystem(device, system);
            device->sync();
            // What was made is what a reader finds: checked before it gets its name.
            ProDOS::CheckReport report = ProDOS::Check::Run(*device);
            if (!report.sound() || !report.findings.empty())
                return refuse(output,
                              "the new volume fails its check: " + report.findings.front().message);
        }
        image.commit();
        std::string files;
        for (const auto& file : system.files)
            files += (files.empty() ? "" : ", ") + file.name;
        std::printf("%s: ProDOS volume /%s, %u blocks%s%s\n", output.c_str(), name.c_str(),
                    static_cast<unsigned>(blocks), files.empty() ? "" : ", bootable with ",
                    files.c_str());
        return 0;
    } catch (const Pellix::Exception& e) {
        return refuse(output, e);
    } catch (const std::exception& e) {
        return refuse(output, e.what());
    }
}
