#include "ProDOS/Repair.h"

#include "Device/BlockDevice.h"
#include "ProDOS/VolumeWriter.h"

#include <algorithm>

namespace ProDOS {

namespace {

constexpr unsigned kSector = 256;

// A DOS 3.3 volume table of contents in either sector of the block: a catalog track, DOS
// release 3, 122 track/sector pairs a list, 17 to 50 tracks of 16 or 32 sectors of 256 bytes.
bool holdsVTOC(const unsigned char* block) {
    for (unsigned half = 0; half < 2; ++half) {
        const unsigned char* s = block + half * kSector;
        if (s[0x01] != 0 && s[0x03] == 3 && s[0x27] == 122 && s[0x34] >= 17 && s[0x34] <= 50 &&
            (s[0x35] == 16 || s[0x35] == 32) && s[0x36] == 0 && s[0x37] == 1)
            return true;
    }
    return false;
}

bool holdsDOSVolume(Device::BlockDevice& device, const Finding& leak) {
    unsigned char block[Device::kBlockSize];
    for (unsigned b = leak.block; b < leak.block + leak.count && b < device.blocks(); ++b) {
        device.read(b, block);
        if (holdsVTOC(block))
            return true;
    }
    return false;
}

bool contains(const std::vector<Finding>& findings, const Finding& f) {
    return std::any_of(findings.begin(), findings.end(),
                       [&](const Finding& g) { return g.message == f.message; });
}

} // namespace

bool Repair::Report::clean() const {
    return after.sound() && std::all_of(after.findings.begin(), after.findings.end(),
                                        [&](const Finding& f) { return contains(kept, f); });
}

Repair::Report Repair::Look(Device::BlockDevice& device) {
    Report report;
    report.before = Check::Run(device);
    for (const Finding& f : report.before.findings)
        if (f.kind == Finding::Kind::LeakedBlock && holdsDOSVolume(device, f))
            report.kept.push_back(f);
    report.after = report.before;
    return report;
}

Repair::Report Repair::Run(std::shared_ptr<Device::BlockDevice> device) {
    Report report = Look(*device);
    if (!report.before.sound() || report.clean())
        return report;
    {
        // Opening finishes what an interrupted change left.
        VolumeWriter volume(device);
        std::vector<unsigned> leaked;
        for (const Finding& f : volume.openingCheck().findings)
            if (f.kind == Finding::Kind::LeakedBlock && !contains(report.kept, f))
                for (unsigned b = f.block; b < f.block + f.count; ++b)
                    leaked.push_back(b);
        if (volume.writable() && !leaked.empty())
            volume.releaseLeakedBlocks(leaked);
        volume.sync();
    }
    report.after = Check::Run(*device);
    for (const Finding& f : report.before.findings)
        if (!contains(report.after.findings, f))
            report.repaired.push_back(f);
    return report;
}

} // namespace ProDOS
