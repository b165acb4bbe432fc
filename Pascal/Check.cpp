#include "Pascal/Check.h"

#include "Device/BlockDevice.h"
#include "Endian/Endian.h"
#include "Pascal/Entry.h"
#include "Pascal/FileEntry.h"
#include "Pascal/VolumeEntry.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <strings.h>

namespace Pascal {

namespace {

constexpr unsigned kBlock = Device::kBlockSize;

std::string printableName(const uint8_t* bytes, unsigned length) {
    std::string name;
    for (unsigned i = 0; i < length; ++i)
        name += bytes[i] > 0x20 && bytes[i] < 0x7F ? char(bytes[i]) : '?';
    return name;
}

bool validDate(unsigned packed) {
    const unsigned month = packed & 0x0F, day = (packed >> 4) & 0x1F;
    if (month == 0 || day == 0)
        return true; // no date
    static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month <= 12 && day <= kDays[month - 1];
}

} // namespace

CheckReport Check::Run(Device::BlockDevice& device) {
    CheckReport report;
    auto problem = [&](const std::string& what) { report.problems.push_back(what); };
    const unsigned deviceBlocks = device.blocks();
    if (deviceBlocks < 3) {
        problem("the device has no directory block (" + std::to_string(deviceBlocks) + " blocks)");
        return report;
    }
    uint8_t header[kBlock];
    try {
        device.read(2, header);
    } catch (const std::exception& e) {
        problem(std::string("the directory cannot be read: ") + e.what());
        return report;
    }
    const unsigned first = LittleEndian::Read16(header, 0);
    const unsigned directoryEnd = LittleEndian::Read16(header, 2);
    const unsigned nameLength = header[6];
    const unsigned volumeBlocks = LittleEndian::Read16(header, 14);
    const unsigned count = LittleEndian::Read16(header, 16);
    report.totalBlocks = volumeBlocks;
    if (first != 0)
        problem("the volume header's first block is " + std::to_string(first) + ", not 0");
    if (directoryEnd < 3 || directoryEnd > std::min(volumeBlocks, deviceBlocks)) {
        problem("the directory ends at block " + std::to_string(directoryEnd) +
                ", outside the volume");
        return report;
    }
    char name[8] = {};
    std::copy(header + 7, header + 7 + std::min(nameLength, 7u), name);
    if (nameLength < 1 || nameLength > VolumeEntry::kMaxNameLength || !VolumeEntry::ValidName(name))
        problem("the volume name (length " + std::to_string(nameLength) + ") is not valid");
    if (volumeBlocks > deviceBlocks)
        problem("the volume claims " + std::to_string(volumeBlocks) + " blocks, the device has " +
                std::to_string(deviceBlocks));
    const unsigned regionBlocks = directoryEnd - 2;
    const unsigned capacity =
        std::min<unsigned>(VolumeEntry::kMaxFiles, regionBlocks * kBlock / kEntrySize - 1);
    if (count > capacity) {
        problem("the file count " + std::to_string(count) + " is more than the directory holds (" +
                std::to_string(capacity) + ")");
        return report;
    }
    std::vector<uint8_t> region(size_t(regionBlocks) * kBlock);
    try {
        for (unsigned b = 0; b < regionBlocks; ++b)
            device.read(2 + b, region.data() + size_t(b) * kBlock);
    } catch (const std::exception& e) {
        problem(std::string("the directory cannot be read: ") + e.what());
        return report;
    }

    unsigned end = directoryEnd;
    uint64_t used = 0;
    std::set<std::string> names;
    for (unsigned i = 1; i <= count; ++i) {
        const uint8_t* e = region.data() + size_t(i) * kEntrySize;
        const unsigned from = LittleEndian::Read16(e, 0), to = LittleEndian::Read16(e, 2);
        const unsigned kind = e[4], length = e[6];
        const unsigned lastByte = LittleEndian::Read16(e, 22), date = LittleEndian::Read16(e, 24);
        const std::string shown = printableName(e + 7, std::min(length, 15u));
        const std::string label = "entry " + std::to_string(i) + " '" + shown + "'";
        char stored[16] = {};
        std::copy(e + 7, e + 7 + std::min(length, 15u), stored);
        if (length < 1 || length > FileEntry::kMaxNameLength || !FileEntry::ValidName(stored))
            problem(label + ": the name (length " + std::to_string(length) + ") is not valid");
        else {
            std::string upper = stored;
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (!names.insert(upper).second)
                problem(label + ": a second file of that name");
        }
        if (kind > kLastKind)
            problem(label + ": kind " + std::to_string(kind) + " is not a Pascal file kind");
        if (from < end)
            problem(label + ": starts at block " + std::to_string(from) +
                    (end == directoryEnd ? ", inside the directory"
                                         : ", over the file before it or out of order"));
        if (to < from || to > volumeBlocks)
            problem(label + ": its run [" + std::to_string(from) + ", " + std::to_string(to) +
                    ") is not inside the volume");
        else if (to == from)
            report.warnings.push_back(label + ": has no blocks");
        if (lastByte > kBlock)
            problem(label + ": its last block holds " + std::to_string(lastByte) + " bytes");
        if (!validDate(date))
            problem(label + ": the date " + std::to_string(date) + " is not a date");
        if (to > from && to <= volumeBlocks) {
            used += to - from;
            end = std::max(end, to);
        }
    }
    report.files = count;
    const uint64_t inVolume = volumeBlocks > directoryEnd ? volumeBlocks - directoryEnd : 0;
    report.freeBlocks = static_cast<unsigned>(inVolume > used ? inVolume - used : 0);
    return report;
}

int Check::Image(const char* path, std::FILE* out) {
    std::shared_ptr<Device::BlockDevice> device;
    try {
        device = Device::BlockDevice::Open(path, File::ReadOnly,
                                           Device::BlockDevice::ImageType(path, 0));
    } catch (const std::exception& e) {
        std::fprintf(out, "%s: cannot be opened: %s\n", path, e.what());
        return 1;
    }
    if (!device) {
        std::fprintf(out, "%s: not a disk image of a supported kind\n", path);
        return 1;
    }
    const CheckReport report = Run(*device);
    for (const std::string& p : report.problems)
        std::fprintf(out, "%s: problem: %s\n", path, p.c_str());
    for (const std::string& w : report.warnings)
        std::fprintf(out, "%s: warning: %s\n", path, w.c_str());
    std::fprintf(out, "%s: %s: %zu problems, %zu warnings; %u files, %u of %u blocks free\n", path,
                 report.sound() ? "sound" : "NOT sound", report.problems.size(),
                 report.warnings.size(), report.files, report.freeBlocks, report.totalBlocks);
    return report.sound() ? 0 : 1;
}

} // namespace Pascal
