#include "Device/FileSystemProbe.h"

#include "DOS/VTOC.h"
#include "Pascal/VolumeDirectory.h"

#include "Device/PartitionTable.h"
#include "Device/SectorSwapDevice.h"
#include "Endian/Endian.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

namespace Device {

namespace {

constexpr unsigned kHalf = kBlockSize / 2;

// The blocks a check reads: a run of a device, maybe in the other 5.25-inch sector order.
// Every failure to read is "not there": a probe never throws.
struct View {
    BlockDevice& device;
    unsigned start;
    unsigned count;
    bool swapped;

    bool readParent(unsigned block, unsigned char* out) const {
        uint64_t at = uint64_t(start) + block;
        if (block >= count || at >= device.blocks())
            return false;
        try {
            device.read(static_cast<unsigned>(at), out);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    bool read(unsigned block, unsigned char* out) const {
        if (!swapped)
            return readParent(block, out);
        unsigned char parent[kBlockSize];
        for (unsigned half = 0; half < 2; ++half) {
            unsigned b, h;
            SectorSwapDevice::Locate(block, half, &b, &h);
            if (!readParent(b, parent))
                return false;
            std::memcpy(out + half * kHalf, parent + h * kHalf, kHalf);
        }
        return true;
    }

    // A DOS sector: through the ProDOS-to-DOS map for 16-sector tracks, in a straight line for
    // 32-sector ones (as DOS::SectorReader reads them).
    bool readSector(unsigned track, unsigned sector, unsigned sectors, unsigned char* out) const {
        unsigned index = sectors == 16 ? SectorSwapDevice::Other(sector) : sector;
        uint64_t unit = uint64_t(track) * sectors + index;
        if (unit / 2 > 0xFFFFFFFFu)
            return false;
        unsigned char block[kBlockSize];
        if (!read(static_cast<unsigned>(unit / 2), block))
            return false;
        std::memcpy(out, block + (unit & 1) * kHalf, kHalf);
        return true;
    }
};

std::string printable(const unsigned char* bytes, size_t length) {
    std::string s;
    for (size_t i = 0; i < length; ++i)
        s += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '?';
    return s;
}

std::string blocksClaim(const char* what, uint64_t claimed, unsigned held) {
    return std::string(what) + " claims " + std::to_string(claimed) + " blocks, the image holds " +
           std::to_string(held);
}

void addDamage(std::string& damage, const std::string& what) {
    if (!damage.empty())
        damage += "; ";
    damage += what;
}

bool isLetter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool probeProDOS(const View& view, FileSystemFinding* finding) {
    unsigned char b[kBlockSize];
    if (!view.read(2, b))
        return false;
    const unsigned char* h = b + 4;
    // A volume directory header is the first block of its chain, of storage type $F, with a
    // name; and either its name is a ProDOS name or its entries are 39 bytes, 13 per block. One
    // of those two may be damaged (the reader then serves what it can): both failing is too
    // little to call the block ProDOS.
    unsigned nameLength = h[0] & 0x0F;
    if (LittleEndian::Read16(b, 0) != 0 || (h[0] >> 4) != 0xF || nameLength == 0)
        return false;
    bool validName = isLetter(h[1]);
    for (unsigned i = 2; i <= nameLength; ++i)
        if (!isLetter(h[i]) && !(h[i] >= '0' && h[i] <= '9') && h[i] != '.')
            validName = false;
    const bool entryShape = h[0x1F] == 0x27 && h[0x20] == 0x0D;
    if (!validName && !entryShape)
        return false;

    FileSystemFinding f;
    f.fs = FileSystem::ProDOS;
    if (!entryShape)
        addDamage(f.damage, "the volume directory does not hold 13 entries of 39 bytes a block");
    std::string name = printable(h + 1, nameLength);
    // GS/OS keeps the letter case of the name in a word of its own: bit 15, then one bit per
    // letter from bit 14 down.
    unsigned caseBits = LittleEndian::Read16(h, 0x16);
    if (validName && (caseBits & 0x8000))
        for (unsigned i = 0; i < nameLength; ++i)
            if ((caseBits << i) & 0x4000)
                name[i] =
                    static_cast<char>(name[i] >= 'A' && name[i] <= 'Z' ? name[i] + 32 : name[i]);
    f.volumeName = name;
    unsigned total = LittleEndian::Read16(h, 0x25);
    unsigned bitmap = LittleEndian::Read16(h, 0x23);
    unsigned next = LittleEndian::Read16(b, 2);
    f.blocks = total;
    if (!validName)
        addDamage(f.damage, "the volume name is not a ProDOS name");
    if (total > view.count)
        addDamage(f.damage, blocksClaim("the volume", total, view.count));
    if (bitmap < 3 || bitmap >= total)
        addDamage(f.damage, "the volume bitmap pointer " + std::to_string(bitmap) +
                                " lies outside the volume");
    if (next != 0 && (next < 3 || next >= total))
        addDamage(f.damage,
                  "the next directory block " + std::to_string(next) + " lies outside the volume");
    *finding = f;
    return true;
}

// The volume header is the directory's entry 0: it starts at block 0, has kind 0 and a name of
// printable characters (a name cut short by a damaged length may be followed by zeros).
bool pascalHeader(const unsigned char* b) {
    const unsigned nameLength = b[6];
    if (LittleEndian::Read16(b, 0) != 0 || b[4] != 0 || nameLength == 0 || nameLength > 15)
        return false;
    if (b[7] <= 0x20 || b[7] >= 0x7F)
        return false;
    for (unsigned i = 1; i < std::min(nameLength, 7u); ++i)
        if (b[7 + i] != 0 && (b[7 + i] <= 0x20 || b[7 + i] >= 0x7F))
            return false;
    return true;
}

// Why the Pascal reader refuses the directory of a block 2 that looks like a volume header.
std::string pascalProblem(const View& view, const unsigned char* b) {
    return Pascal::VolumeDirectory::Problem(
        b, view.count, [&](unsigned block, unsigned char* out) { return view.read(block, out); });
}

// Only a directory the Pascal reader serves is a Pascal volume here; what it takes in spite of
// damage (a volume size past the image, a name with a character Pascal refuses) is noted.
bool probePascal(const View& view, FileSystemFinding* finding) {
    unsigned char b[kBlockSize];
    if (!view.read(2, b) || !pascalHeader(b) || !pascalProblem(view, b).empty())
        return false;
    unsigned volumeBlocks = LittleEndian::Read16(b, 14);
    FileSystemFinding f;
    f.fs = FileSystem::Pascal;
    f.volumeName = printable(b + 7, b[6]);
    f.blocks = volumeBlocks;
    if (f.volumeName.find_first_of(":/\\") != std::string::npos)
        addDamage(f.damage, "the volume name holds a character Pascal does not allow");
    if (LittleEndian::Read16(b, 2) > volumeBlocks)
        addDamage(f.damage, "the directory ends past the volume");
    if (volumeBlocks > view.count)
        addDamage(f.damage, blocksClaim("the volume", volumeBlocks, view.count));
    *finding = f;
    return true;
}

bool probeHFS(const View& view, FileSystemFinding* finding) {
    unsigned char b[kBlockSize];
    if (!view.read(2, b))
        return false;
    unsigned allocationBlocks = BigEndian::Read16(b, 0x12);
    uint32_t allocationSize = BigEndian::Read32(b, 0x14);
    unsigned firstAllocation = BigEndian::Read16(b, 0x1C);
    unsigned nameLength = b[0x24];
    if (BigEndian::Read16(b, 0) != 0x4244 || allocationSize == 0 || allocationSize % 512 ||
        nameLength == 0 || nameLength > 27)
        return false;
    FileSystemFinding f;
    f.fs = FileSystem::HFS;
    f.volumeName = printable(b + 0x25, nameLength);
    // The allocation blocks, what precedes them, and the alternate directory block and the
    // reserved one at the end.
    f.blocks = uint64_t(firstAllocation) + uint64_t(allocationBlocks) * (allocationSize / 512) + 2;
    if (f.blocks > view.count)
        addDamage(f.damage, blocksClaim("the volume", f.blocks, view.count));
    *finding = f;
    return true;
}

// The length of the catalog chain from the VTOC's pointer: sectors read before the end mark.
// `broken` says whether it ended otherwise (a pointer off the disk, a loop, an unreadable one).
unsigned catalogChain(const View& view, const DOS::VTOC& vtoc, bool* broken) {
    const unsigned tracks = vtoc.tracks(), sectors = vtoc.sectorsPerTrack();
    std::vector<bool> seen(size_t(tracks) * sectors);
    unsigned t = vtoc.catalog().track, s = vtoc.catalog().sector, length = 0;
    *broken = true;
    while (t != 0) {
        if (t >= tracks || s >= sectors || seen[size_t(t) * sectors + s])
            return length;
        seen[size_t(t) * sectors + s] = true;
        unsigned char c[kHalf];
        if (!view.readSector(t, s, sectors, c))
            return length;
        ++length;
        t = c[1];
        s = c[2];
    }
    *broken = false;
    return length;
}

struct DOSCandidate {
    bool found = false;
    unsigned chain = 0;
    unsigned sectorsPerTrack = 0;
    FileSystemFinding finding;
};

// The VTOC is judged by DOS::VTOC, as the DOS reader judges it: what is named DOS 3.3 here is
// what pellix_dos opens.
DOSCandidate probeDOSLayout(const View& view) {
    DOSCandidate candidate;
    std::optional<DOS::VTOC> vtoc =
        DOS::VTOC::Find([&](unsigned block, unsigned char* out) { return view.read(block, out); });
    if (!vtoc)
        return candidate;
    const unsigned tracks = vtoc->tracks(), sectors = vtoc->sectorsPerTrack();
    candidate.sectorsPerTrack = sectors;
    FileSystemFinding& f = candidate.finding;
    f.fs = FileSystem::DOS33;
    f.volumeNumber = vtoc->volumeNumber();
    f.blocks = uint64_t(tracks) * sectors / 2;
    if (f.blocks > view.count)
        addDamage(f.damage, "the VTOC claims " + std::to_string(tracks) +
                                " tracks, more than the image holds");
    bool broken = false;
    candidate.chain = catalogChain(view, *vtoc, &broken);
    if (broken)
        addDamage(f.damage,
                  "the catalog chain breaks after " + std::to_string(candidate.chain) + " sectors");
    candidate.found = true;
    return candidate;
}

// A sector of a CP/M directory: every 32-byte entry is unused ($E5) or plausible. Counts the
// file entries into `files`.
bool cpmDirectorySector(const unsigned char* s, unsigned maxBlock, unsigned* files) {
    for (unsigned e = 0; e < kHalf; e += 32) {
        const unsigned char* d = s + e;
        if (d[0] == 0xE5)
            continue;
        // User areas 0-15; $20 and $21 are CP/M 3's label and time stamps.
        if (d[0] == 0x20 || d[0] == 0x21)
            continue;
        if (d[0] > 15)
            return false;
        for (unsigned i = 1; i < 12; ++i) {
            unsigned c = d[i] & 0x7F;
            if (c < 0x20 || c == 0x7F || (i == 1 && c == 0x20))
                return false;
        }
        if (d[12] > 31 || d[14] > 15 || d[15] > 0x80)
            return false;
        for (unsigned i = 16; i < 32; ++i)
            if (d[i] >= maxBlock)
                return false;
        ++*files;
    }
    return true;
}

bool probeCPM(const View& view, FileSystemFinding* finding) {
    // The 5.25-inch CP/M of the Apple II: the directory on track 3, in 1 KiB allocation blocks.
    // Its own sector skew is not known here, so every sector of the track is looked at: the
    // directory's eight must be entries, the rest may be file data.
    if (view.count != 35 * 8 && view.count != 40 * 8)
        return false;
    unsigned maxBlock = view.count / 2;
    unsigned directorySectors = 0, files = 0, erased = 0;
    for (unsigned block = 3 * 8; block < 4 * 8; ++block) {
        unsigned char b[kBlockSize];
        if (!view.read(block, b))
            return false;
        for (unsigned half = 0; half < 2; ++half) {
            const unsigned char* s = b + half * kHalf;
            if (cpmDirectorySector(s, maxBlock, &files))
                ++directorySectors;
            bool allE5 = true;
            for (unsigned i = 0; i < kHalf; ++i)
                allE5 = allE5 && s[i] == 0xE5;
            erased += allE5;
        }
    }
    // A freshly formatted CP/M disk is $E5 throughout; nothing else writes a whole track so.
    if (!(directorySectors >= 8 && files > 0) && erased != 16)
        return false;
    FileSystemFinding f;
    f.fs = FileSystem::CPM;
    f.blocks = view.count;
    *finding = f;
    return true;
}

void probeVolumes(const View& flat, std::vector<FileSystemFinding>& out) {
    bool swappable = SectorSwapDevice::Applies(flat.count);
    View swapped{flat.device, flat.start, flat.count, true};
    FileSystemFinding f;

    // Block 2 holds at most one of these; a volume found in the order the container gave wins
    // over one found only in the other order.
    if (probeProDOS(flat, &f) || probePascal(flat, &f)) {
        out.push_back(f);
    } else if (swappable && (probeProDOS(swapped, &f) || probePascal(swapped, &f))) {
        f.order = SectorOrder::Swapped;
        out.push_back(f);
    }

    // The VTOC's own sector lies at the same place in both orders; the catalog chain read
    // through each tells which one the disk was written in. A 32-sector volume's tracks are
    // whole runs of 8 blocks, so it may lie in the other order on a device of any size.
    DOSCandidate straight = probeDOSLayout(flat);
    DOSCandidate other = straight.found && (swappable || straight.sectorsPerTrack ==
                                                             DOS::VTOC::kLargeSectorsPerTrack)
                             ? probeDOSLayout(swapped)
                             : DOSCandidate{};
    if (other.found && other.chain > straight.chain) {
        other.finding.order = SectorOrder::Swapped;
        out.push_back(other.finding);
    } else if (straight.found) {
        out.push_back(straight.finding);
    }

    if (probeCPM(flat, &f))
        out.push_back(f);
    if (probeHFS(flat, &f))
        out.push_back(f);
}

} // namespace

std::vector<FileSystemFinding> FileSystemProbe::Probe(BlockDevice& device, bool layouts) {
    std::vector<FileSystemFinding> out;
    if (layouts) {
        PartitionLayout layout = PartitionTable::Read(device, false);
        if (layout.scheme != FileSystem::None) {
            FileSystemFinding f;
            f.fs = layout.scheme;
            f.blocks = device.blocks();
            f.damage = layout.damage;
            out.push_back(f);
        }
    }
    probeVolumes(View{device, 0, device.blocks(), false}, out);
    return out;
}

std::vector<FileSystemFinding> FileSystemProbe::ProbeRegion(BlockDevice& device, unsigned start,
                                                            unsigned count) {
    std::vector<FileSystemFinding> out;
    uint64_t total = device.blocks();
    if (start >= total)
        return out;
    if (uint64_t(start) + count > total)
        count = static_cast<unsigned>(total - start);
    probeVolumes(View{device, start, count, false}, out);
    return out;
}

std::string FileSystemProbe::DOSRefusal(BlockDevice& device) {
    const View view{device, 0, device.blocks(), false};
    return DOS::VTOC::Refusal(
        [&](unsigned block, unsigned char* out) { return view.read(block, out); });
}

std::string FileSystemProbe::PascalRefusal(BlockDevice& device) {
    const View view{device, 0, device.blocks(), false};
    unsigned char b[kBlockSize];
    if (!view.read(2, b) || !pascalHeader(b))
        return {};
    return pascalProblem(view, b);
}

const FileSystemFinding* FileSystemProbe::Find(const std::vector<FileSystemFinding>& findings,
                                               FileSystem fs) {
    for (const FileSystemFinding& f : findings)
        if (f.fs == fs)
            return &f;
    return nullptr;
}

const FileSystemFinding* FileSystemProbe::Layout(const std::vector<FileSystemFinding>& findings) {
    for (const FileSystemFinding& f : findings)
        if (IsLayout(f.fs))
            return &f;
    return nullptr;
}

bool FileSystemProbe::IsLayout(FileSystem fs) {
    return fs == FileSystem::PartitionMap || fs == FileSystem::MicroDrive ||
           fs == FileSystem::CFFA || fs == FileSystem::DOSPair || fs == FileSystem::DOSHalves ||
           fs == FileSystem::DOSMaster;
}

const char* FileSystemProbe::Name(FileSystem fs) {
    switch (fs) {
    case FileSystem::ProDOS:
        return "ProDOS";
    case FileSystem::Pascal:
        return "Apple Pascal";
    case FileSystem::DOS33:
        return "DOS 3.3";
    case FileSystem::DOS32:
        return "DOS 3.2";
    case FileSystem::CPM:
        return "CP/M";
    case FileSystem::HFS:
        return "HFS";
    case FileSystem::PartitionMap:
        return "Apple partition map";
    case FileSystem::MicroDrive:
        return "MicroDrive partition table";
    case FileSystem::CFFA:
        return "CFFA card layout";
    case FileSystem::DOSPair:
        return "UniDOS/AmDOS disk";
    case FileSystem::DOSHalves:
        return "OzDOS disk";
    case FileSystem::DOSMaster:
        return "DOS.MASTER volume";
    case FileSystem::None:
        break;
    }
    return "nothing known";
}

std::string FileSystemProbe::Describe(FileSystem fs) {
    switch (fs) {
    case FileSystem::None:
        return "no volume";
    case FileSystem::Pascal:
    case FileSystem::HFS:
    case FileSystem::PartitionMap:
    case FileSystem::DOSHalves:
        return std::string("an ") + Name(fs) + (IsLayout(fs) ? "" : " volume");
    default:
        return std::string("a ") + Name(fs) + (IsLayout(fs) ? "" : " volume");
    }
}

const char* FileSystemProbe::Program(FileSystem fs) {
    switch (fs) {
    case FileSystem::ProDOS:
        return "pellix";
    case FileSystem::Pascal:
        return "pellix_pascal";
    case FileSystem::DOS33:
        return "pellix_dos";
    default:
        return nullptr;
    }
}

} // namespace Device
