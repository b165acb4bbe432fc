/*
 * Reads a whole ProDOS volume through Disk into a map, and turns the result of a volume check into
 * text. prodosSnapshot lists the volume directory and hands it to walk, which goes down into
 * subdirectories and has fork read the contents of files. A reader failure throws, so no partly
 * filled map is returned.
 */
#include "support/ProDOSSnapshot.h"

#include "ProDOS/Check.h"
#include "ProDOS/Disk.h"

#include <stdexcept>

namespace testsupport {

namespace {

std::string upper(std::string s) {
    // Changes a to z and nothing else, whatever the locale.
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::vector<uint8_t> fork(Disk& disk, const FileEntry& e, unsigned which) {
    unsigned size = 0;
    int error = 0;
    std::unique_ptr<uint8_t[]> bytes(disk.ReadFile(e, which, &size, &error));
    if (!bytes) {
        // A null result with error 1 counts as an empty fork; any other error throws.
        if (error == 1)
            return {};
        throw std::runtime_error("cannot read " + std::string(e.name));
    }
    return std::vector<uint8_t>(bytes.get(), bytes.get() + size);
}

void walk(Disk& disk, const std::vector<FileEntry>& entries, const std::string& prefix,
          std::map<std::string, ProDOSFileImage>& out, int depth) {
    // The volume directory is depth 0. The limit ends the recursion on a damaged volume whose
    // directories lead back to themselves.
    if (depth > 64)
        throw std::runtime_error("directories nest too deep");
    for (const FileEntry& e : entries) {
        const std::string path = prefix + upper(e.name);
        ProDOSFileImage& f = out[path];
        f.storageType = e.storageType;
        f.fileType = e.fileType;
        f.auxType = e.auxType;
        if (e.storageType == 0xD) {
            f.directory = true;
            std::vector<FileEntry> children;
            SubdirEntry header;
            if (disk.ReadDirectory(e.keyPointer, &header, &children) < 0)
                throw std::runtime_error("cannot list " + path);
            walk(disk, children, path + "/", out, depth + 1);
            continue;
        }
        f.data = fork(disk, e, 0);
        // Type 5 is an extended file, with a data and a resource fork; for other types resource
        // stays empty.
        if (e.storageType == 5)
            f.resource = fork(disk, e, 1);
    }
}

} // namespace

std::map<std::string, ProDOSFileImage> prodosSnapshot(std::shared_ptr<Device::BlockDevice> device) {
    Disk disk(std::move(device));
    VolumeEntry header;
    std::vector<FileEntry> entries;
    if (disk.ReadVolume(&header, &entries) < 0)
        throw std::runtime_error("cannot list the volume");
    std::map<std::string, ProDOSFileImage> out;
    walk(disk, entries, "", out, 0);
    return out;
}

std::string prodosFindings(Device::BlockDevice& device, bool problemsOnly) {
    ProDOS::CheckReport report = ProDOS::Check::Run(device);
    std::string out;
    for (const ProDOS::Finding& f : report.findings)
        if (!problemsOnly || f.severity == ProDOS::Finding::Severity::Problem)
            out += f.message + "\n";
    return out;
}

} // namespace testsupport
