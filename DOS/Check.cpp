#include "DOS/Check.h"

#include "DOS/Disk.h"
#include "Device/BlockDevice.h"
#include "File/File.h"
#include "Pellix/Printable.h"

#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

namespace DOS {

namespace {

std::string where(SectorAddress a) {
    return "T" + std::to_string(a.track) + " S" + std::to_string(a.sector);
}

std::string label(const FileEntry& file) {
    return "file \"" + Pellix::Printable(file.name()) + "\"";
}

// The tracks of the DOS image a bootable disk keeps, used and owned by no file.
constexpr unsigned kImageTracks = 3;

} // namespace

CheckReport Check::Run(const Disk& disk) {
    CheckReport report;
    const unsigned spt = disk.sectorsPerTrack();
    report.totalSectors = disk.tracks() * spt;
    report.freeSectors = disk.freeSectors();
    report.files = static_cast<unsigned>(disk.files().size());
    for (const std::string& line : disk.damage())
        report.problems.push_back(line);

    std::vector<std::string> owner(report.totalSectors);
    auto claim = [&](SectorAddress a, const std::string& who) {
        if (!disk.contains(a)) {
            report.problems.push_back(who + " names " + where(a) + ", past the disk");
            return;
        }
        std::string& held = owner[a.track * spt + a.sector];
        if (!held.empty()) {
            report.problems.push_back(where(a) + " belongs to " + held + " and to " + who);
            return;
        }
        held = who;
        if (disk.vtoc().isFree(a))
            report.problems.push_back(where(a) + " of " + who + " is marked free");
    };
    claim(VTOC::kAddress, "the VTOC");
    for (const SectorAddress& a : disk.catalogSectors())
        claim(a, "the catalog");

    std::map<std::string, unsigned> names;
    for (const FileEntry& file : disk.files()) {
        const std::string who = label(file);
        for (const SectorAddress& a : file.listSectors())
            claim(a, who + " (list)");
        for (const SectorAddress& a : file.dataSectors())
            if (!a.isNull())
                claim(a, who);
        const unsigned used = file.sectorsUsed();
        if (file.error() == 0 && file.damage().empty() && used != file.storedSectorCount())
            report.warnings.push_back(who + ": its entry counts " +
                                      std::to_string(file.storedSectorCount()) +
                                      " sectors, it has " + std::to_string(used));
        if (++names[file.name()] == 2)
            report.warnings.push_back("two files are named \"" + Pellix::Printable(file.name()) +
                                      "\"; DOS finds the first");
    }

    for (unsigned track = kImageTracks; track < disk.tracks(); ++track)
        for (unsigned sector = 0; sector < spt; ++sector) {
            const SectorAddress a{static_cast<uint8_t>(track), static_cast<uint8_t>(sector)};
            if (owner[track * spt + sector].empty() && !disk.vtoc().isFree(a))
                ++report.leakedSectors;
        }
    if (report.leakedSectors)
        report.warnings.push_back(std::to_string(report.leakedSectors) +
                                  " sectors are marked used and owned by nothing");
    return report;
}

int Check::Image(const char* path, std::FILE* out) {
    const std::string shown = Pellix::Printable(path);
    std::shared_ptr<Disk> disk;
    try {
        std::shared_ptr<Device::BlockDevice> device = Device::BlockDevice::Open(
            path, File::ReadOnly, Device::BlockDevice::ImageType(path, 0));
        if (!device) {
            std::fprintf(out, "%s: not a disk image of a supported kind\n", shown.c_str());
            return 1;
        }
        std::string problem;
        if (!Disk::Probe(device, &problem)) {
            std::fprintf(out, "%s: no DOS 3.3 volume: %s\n", shown.c_str(),
                         Pellix::Printable(problem).c_str());
            return 1;
        }
        disk = Disk::Open(device);
    } catch (const std::exception& e) {
        std::fprintf(out, "%s: cannot be opened: %s\n", shown.c_str(),
                     Pellix::Printable(e.what()).c_str());
        return 1;
    }
    const CheckReport report = Run(*disk);
    for (const std::string& line : report.problems)
        std::fprintf(out, "%s: problem: %s\n", shown.c_str(), Pellix::Printable(line).c_str());
    for (const std::string& line : report.warnings)
        std::fprintf(out, "%s: warning: %s\n", shown.c_str(), Pellix::Printable(line).c_str());
    std::fprintf(out, "%s: %s: %zu problems, %zu warnings; %u files, %u of %u sectors free\n",
                 shown.c_str(), report.sound() ? "sound" : "NOT sound", report.problems.size(),
                 report.warnings.size(), report.files, report.freeSectors, report.totalSectors);
    return report.sound() ? 0 : 1;
}

} // namespace DOS
