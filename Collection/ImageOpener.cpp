#include "Collection/ImageOpener.h"

#include "Device/BlockDevice.h"
#include "Device/FileSystemProbe.h"
#include "Device/PartitionTable.h"
#include "Device/VolumeChooser.h"
#include "Engines/VolumeOpener.h"
#include "Pellix/Printable.h"

#include <cctype>
#include <exception>

namespace Collection {

namespace {

using Device::FileSystem;
using Device::FileSystemFinding;
using Device::FileSystemProbe;

// Below what is decoded of a volume on a mapped image (its directories, bit maps), of which
// there is no exact count.
constexpr uint64_t kVolumeOverhead = 64 * 1024;

// The file system served of what the probe found: one a daemon of the package serves.
FileSystem served(const std::vector<FileSystemFinding>& findings) {
    for (FileSystem fs : {FileSystem::ProDOS, FileSystem::Pascal, FileSystem::DOS33})
        if (FileSystemProbe::Find(findings, fs))
            return fs;
    return FileSystem::None;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why nothing is served of what the probe found.
std::string nothingServed(const std::vector<FileSystemFinding>& findings) {
    std::string held;
    for (const FileSystemFinding& f : findings) {
        if (FileSystemProbe::IsLayout(f.fs))
            continue;
        held += (held.empty() ? "" : " and ") + FileSystemProbe::Describe(f.fs);
    }
    return held.empty() ? "it holds no volume this package reads"
                        : "it holds " + held + ", which no program of this package reads";
}

// A chooser's line, which names the program first, as a reason of the file.
ImageOpener::Opened plain(std::string reason) {
    const std::string program = std::string(ImageOpener::kProgram) + ": ";
    if (reason.compare(0, program.size(), program) == 0)
        reason.erase(0, program.size());
    ImageOpener::Opened opened;
    opened.reason = std::move(reason);
    return opened;
}

// The volume of `fs` the chooser finds in the image or its partition, opened.
ImageOpener::Opened volumeOf(const std::shared_ptr<Device::BlockDevice>& device,
                             const std::string& path, FileSystem fs, unsigned partition) {
    Device::VolumeChoice choice = Device::VolumeChooser::Choose(
        device, ImageOpener::kProgram, baseName(path), fs, partition, path.c_str());
    if (!choice.device)
        return plain(choice.refusal);
    ImageOpener::Opened opened;
    opened.volume = Engines::VolumeOpener::Open(fs, choice.device, path, ImageOpener::kProgram);
    if (!opened.volume)
        return plain(std::string("its ") + FileSystemProbe::Name(fs) + " volume cannot be read");
    opened.kind = ImageOpener::Kind::Volume;
    opened.bytes = kVolumeOverhead + (device->mapped() ? 0 : uint64_t(device->blocks()) * 512);
    return opened;
}

} // namespace

bool ImageOpener::Candidate(const std::string& name) {
    if (Device::BlockDevice::ImageType(name.c_str(), 0) != 0)
        return true;
    // Names hard-disk and 3.5-inch images often go by, of no container of their own: probed.
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos)
        return false;
    std::string extension = name.substr(dot + 1);
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == "hdv" || extension == "img" || extension == "image" || extension == "raw";
}

ImageOpener::Opened ImageOpener::Open(const std::string& path, unsigned partition) {
    try {
        std::shared_ptr<Device::BlockDevice> device;
        try {
            device = Device::BlockDevice::Open(path.c_str(), File::ReadOnly,
                                               Device::BlockDevice::ImageType(path.c_str(), 0));
        } catch (const std::exception& e) {
            const std::string line =
                Device::VolumeChooser::RefuseFile(kProgram, baseName(path), path.c_str());
            return plain(line.empty() ? Pellix::UserMessage(e) : line);
        }
        if (!device)
            return plain("no container of this package opens it");
        const Device::PartitionLayout layout = Device::PartitionTable::Read(*device, true);
        if (partition > 0) {
            if (partition > layout.partitions.size())
                return plain("no partition " + std::to_string(partition));
            return volumeOf(device, path, served(layout.partitions[partition - 1].findings),
                            partition);
        }
        Opened opened;
        for (const Device::Partition& p : layout.partitions)
            if (p.usable > 0 && served(p.findings) != FileSystem::None)
                opened.partitions.push_back(p.number);
        if (!opened.partitions.empty()) {
            opened.kind = Kind::Layout;
            return opened;
        }
        // A table that no partition bears out is a chance match, or stale: the image's own
        // volume stands, as for the single-image daemons.
        const std::vector<FileSystemFinding> findings = FileSystemProbe::Probe(*device, false);
        const FileSystem fs = served(findings);
        if (fs == FileSystem::None)
            return plain(nothingServed(findings));
        return volumeOf(device, path, fs, 0);
    } catch (const std::exception& e) {
        return plain(Pellix::UserMessage(e));
    }
}

} // namespace Collection
