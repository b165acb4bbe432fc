#include "ProDOS/Check.h"

#include "Pellix/Printable.h"

#include "Device/BlockDevice.h"
#include "Device/PartitionTable.h"
#include "Endian/Endian.h"
#include "Pellix/Exception.h"
#include "ProDOS/EntryRecord.h"
#include "ProDOS/FileName.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>

namespace ProDOS {

namespace {

constexpr unsigned kBlock = 512;
// 39 bytes. Thirteen such entries after the 4 link bytes take 4 + 13 * 39 = 511 of a block's 512
// bytes.
constexpr unsigned kEntryLength = 0x27;
// Marks a block without an owner, and in bitmap() the absence of an open run of leaked blocks.
constexpr unsigned kNone = 0xFFFFFFFF;

std::string hex(unsigned v) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "$%02X", v);
    return buffer;
}

// An index block keeps the low bytes of its 256 pointers in the first half and the high bytes in
// the second: 0x34 at offset 5 and 0x12 at offset 261 make pointer 5 equal to 0x1234.
unsigned pointer(const uint8_t* index, unsigned i) {
    return index[i] | index[i + 256] << 8;
}

// One walk over one volume.
class Walker {
public:
    explicit Walker(Device::BlockDevice& device)
        : _device(device), _deviceBlocks(device.blocks()) {}

    CheckReport run();

private:
    struct Pending {
        unsigned key;
        std::string path;
    };
    struct Reference { // an entry that names a directory
        unsigned block, number, address, blocksUsed, eof;
        std::string path, stored;
    };
    struct KeyOwner { // the entry whose key block a block is
        unsigned address, storageType, blocksUsed, eof, access;
        std::string path;
    };

    bool read(unsigned block, uint8_t* buffer);
    void problem(const std::string& message, unsigned address = 0) {
        _report.findings.push_back(
            {Finding::Severity::Problem, Finding::Kind::Damage, message, address, 0});
    }
    void warning(Finding::Kind kind, const std::string& message, unsigned address = 0,
                 unsigned other = 0, unsigned block = 0) {
        _report.findings.push_back(
            {Finding::Severity::Warning, kind, message, address, other, block});
    }
    void sparseFirst(const std::string& what) {
        warning(Finding::Kind::Shape, what + ": the first data block is sparse (GS/OS misreads "
                                             "such a file; a write there gives it a block)");
    }
    unsigned owner(const std::string& what);
    // Records that `what` uses the block; false when it cannot (outside the volume, or used
    // already), after saying so.
    bool claim(unsigned block, unsigned id);
    unsigned fork(unsigned storageType, unsigned key, unsigned eof, unsigned id,
                  const std::string& what);
    void directory(const Pending& pending);
    void entry(const uint8_t* e, unsigned address, unsigned dirKey, const std::string& path);
    void bitmap(unsigned first);

    Device::BlockDevice& _device;
    unsigned _deviceBlocks;
    unsigned _total = 0;
    CheckReport _report;
    std::vector<unsigned> _owner;
    std::vector<std::string> _owners;
    std::deque<Pending> _pending;
    std::set<unsigned> _walked;
    std::map<unsigned, std::vector<Reference>> _references;
    std::map<unsigned, std::pair<unsigned, unsigned>> _parents; // key -> header's parent
    std::map<unsigned, std::string> _headerNames;
    std::map<unsigned, unsigned> _chainLength;
    // Indexed by key block, to recognize a second entry for the same file.
    std::map<unsigned, KeyOwner> _keys;
    unsigned _entries = 0;
};

// A block past the device and a device error both come back as false; the caller reports it, since
// it knows what the block was for.
bool Walker::read(unsigned block, uint8_t* buffer) {
    if (block >= _deviceBlocks)
        return false;
    try {
        _device.read(block, buffer);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Registers a name and returns its index, so that the block table can hold small numbers instead
// of strings.
unsigned Walker::owner(const std::string& what) {
    _owners.push_back(what);
    return static_cast<unsigned>(_owners.size() - 1);
}

// The range test must come first, because _owner has just _total elements. On a conflict the first
// owner keeps the block, and the message names both.
bool Walker::claim(unsigned block, unsigned id) {
    if (block == 0 || block >= _total) {
        problem(_owners[id] + " points at block " + std::to_string(block) + ", outside the volume");
        return false;
    }
    if (_owner[block] != kNone) {
        problem("block " + std::to_string(block) + " is used by " + _owners[_owner[block]] +
                " and by " + _owners[id]);
        return false;
    }
    _owner[block] = id;
    return true;
}

unsigned Walker::fork(unsigned storageType, unsigned key, unsigned eof, unsigned id,
                      const std::string& what) {
    static const unsigned kReach[4] = {0, kBlock, kBlock * 256, 0xFFFFFF};
    if (storageType < 1 || storageType > 3) {
        problem(what + ": storage type " + std::to_string(storageType));
        return 0;
    }
    if (eof > kReach[storageType])
        warning(Finding::Kind::Shape, what + ": end of file " + std::to_string(eof) +
                                          " is past what storage type " +
                                          std::to_string(storageType) +
                                          " reaches (the bytes past the data read as zeros)");
    // A key block that cannot be claimed is still one the entry counts.
    if (!claim(key, id) || storageType == 1)
        return 1;
    unsigned used = 1;
    uint8_t index[kBlock];
    if (!read(key, index)) {
        problem(what + ": index block " + std::to_string(key) + " cannot be read");
        return used;
    }
    auto data = [&](const uint8_t* block, unsigned base) {
        for (unsigned i = 0; i < 256; ++i) {
            unsigned b = pointer(block, i);
            if (!b)
                continue;
            ++used;
            claim(b, id);
        }
        if (base == 0 && pointer(block, 0) == 0)
            sparseFirst(what);
    };
    if (storageType == 2) {
        data(index, 0);
        return used;
    }
    for (unsigned m = 0; m < 256; ++m) {
        unsigned b = pointer(index, m);
        if (!b) {
            if (m == 0)
                sparseFirst(what);
            continue;
        }
        ++used;
        if (m >= 128)
            problem(what + ": master index entry " + std::to_string(m) + " is past 16 MiB");
        if (!claim(b, id))
            continue;
        uint8_t sub[kBlock];
        if (!read(b, sub)) {
            problem(what + ": index block " + std::to_string(b) + " cannot be read");
            continue;
        }
        data(sub, m);
    }
    return used;
}

void Walker::entry(const uint8_t* e, unsigned address, unsigned dirKey, const std::string& dir) {
    const unsigned storageType = e[0] >> 4;
    const unsigned length = e[0] & 0x0F;
    const std::string stored(reinterpret_cast<const char*>(e + 1), length);
    const std::string path = dir + "/" + stored;
    const std::string what = "entry " + path + " (at " + std::to_string(address) + ")";
    if (FileName::Test(stored) != 0)
        problem(what + ": the name breaks the ProDOS rules", address);
    const unsigned caseWord = LittleEndian::Read16(e, 0x1C);
    if ((caseWord & 0x8000) && (caseWord & (0x7FFFu >> length)))
        problem(what + ": lower-case bits past the name's end", address);
    const unsigned key = LittleEndian::Read16(e, 0x11);
    const unsigned blocksUsed = LittleEndian::Read16(e, 0x13);
    const unsigned eof = LittleEndian::Read24(e + 0x15);
    if (LittleEndian::Read16(e, 0x25) != dirKey)
        problem(what + ": header pointer " + std::to_string(LittleEndian::Read16(e, 0x25)) +
                    " is not the directory's key block " + std::to_string(dirKey),
                address);
    if (key == 0 || key >= _total) {
        problem(what + ": key pointer " + std::to_string(key) + " is outside the volume", address);
        return;
    }
    // An entry identical to the one that already owns its key block, one of the two marked as
    // leaving: a move that stopped between writing the new entry and removing the old. Any
    // other pair is damage, whichever entry is intact: the block is then owned twice.
    const unsigned access = e[0x1E];
    auto known = _keys.find(key);
    if (known != _keys.end()) {
        const KeyOwner& k = known->second;
        const bool oneMarked =
            bool(k.access & EntryRecord::kMovingAway) != bool(access & EntryRecord::kMovingAway);
        if (k.storageType == storageType && k.blocksUsed == blocksUsed && k.eof == eof &&
            oneMarked) {
            warning(Finding::Kind::DuplicateEntry,
                    what + " names the same file as " + k.path + " (an unfinished move)", address,
                    k.address);
            if (storageType == 0xD)
                _references[key].push_back({address / kBlock,
                                            (address % kBlock - 4) / kEntryLength + 1, address,
                                            blocksUsed, eof, path, stored});
            return;
        }
    }
    _keys[key] = {address, storageType, blocksUsed, eof, access, path};
    const unsigned id = owner(path);
    switch (storageType) {
    case 1:
    case 2:
    case 3: {
        ++_report.files;
        unsigned used = fork(storageType, key, eof, id, what);
        if (used != blocksUsed)
            problem(what + ": blocks_used " + std::to_string(blocksUsed) + ", but it uses " +
                        std::to_string(used),
                    address);
        break;
    }
    case 5: {
        ++_report.files;
        if (!claim(key, id))
            return;
        uint8_t ext[kBlock];
        if (!read(key, ext)) {
            problem(what + ": extended key block cannot be read", address);
            return;
        }
        unsigned total = 1;
        for (unsigned f = 0; f < 2; ++f) {
            const uint8_t* mini = ext + f * 256;
            const char* name = f == 0 ? "data fork" : "resource fork";
            unsigned used = fork(mini[0] & 0x0F, LittleEndian::Read16(mini, 1),
                                 LittleEndian::Read24(mini + 5), id, what + " " + name);
            if (used != LittleEndian::Read16(mini, 3))
                problem(what + " " + name + ": blocks_used " +
                            std::to_string(LittleEndian::Read16(mini, 3)) + ", but it uses " +
                            std::to_string(used),
                        address);
            total += used;
        }
        if (total != blocksUsed)
            problem(what + ": blocks_used " + std::to_string(blocksUsed) + ", but it uses " +
                        std::to_string(total),
                    address);
        break;
    }
    case 0xD:
        ++_report.directories;
        _references[key].push_back({address / kBlock, (address % kBlock - 4) / kEntryLength + 1,
                                    address, blocksUsed, eof, path, stored});
        if (!_walked.count(key))
            _pending.push_back({key, path});
        break;
    default:
        problem(what + ": storage type " + hex(storageType) + " cannot be checked", address);
    }
}

void Walker::directory(const Pending& pending) {
    if (!_walked.insert(pending.key).second)
        return;
    const bool volume = pending.key == 2 && pending.path.empty();
    const std::string name = volume ? "the volume directory" : "directory " + pending.path;
    const unsigned id = owner(name);
    std::vector<unsigned> chain;
    std::vector<std::vector<uint8_t>> blocks;
    unsigned block = pending.key, previous = 0;
    while (block != 0) {
        if (!claim(block, id))
            break;
        std::vector<uint8_t> data(kBlock);
        if (!read(block, data.data())) {
            problem(name + ": block " + std::to_string(block) + " cannot be read");
            break;
        }
        if (LittleEndian::Read16(data.data(), 0) != previous)
            problem(name + ": block " + std::to_string(block) + " links back to " +
                    std::to_string(LittleEndian::Read16(data.data(), 0)) + ", not " +
                    std::to_string(previous));
        chain.push_back(block);
        blocks.push_back(std::move(data));
        previous = block;
        block = LittleEndian::Read16(blocks.back().data(), 2);
    }
    _chainLength[pending.key] = static_cast<unsigned>(chain.size());
    if (chain.empty())
        return;
    const uint8_t* h = blocks[0].data() + 4;
    const unsigned type = h[0] >> 4;
    if (type != (volume ? 0xFu : 0xEu)) {
        problem(name + ": header storage type " + hex(type));
        return;
    }
    const std::string headerName(reinterpret_cast<const char*>(h + 1), h[0] & 0x0F);
    if (FileName::Test(headerName) != 0)
        problem(name + ": header name breaks the ProDOS rules");
    const unsigned entryLength = h[0x1F], perBlock = h[0x20];
    if (entryLength != kEntryLength || perBlock != 0x0D) {
        problem(name + ": entry length " + hex(entryLength) + " and " + std::to_string(perBlock) +
                " entries per block, not $27 and 13");
        if (entryLength < kEntryLength || perBlock == 0 || 4 + perBlock * entryLength > kBlock)
            return;
    }
    if (!volume) {
        if (h[0x10] != 0x75 && h[0x10] != 0x76)
            warning(Finding::Kind::Shape,
                    name + ": reserved header byte " + hex(h[0x10]) + ", not $75");
        if (h[0x26] != kEntryLength)
            problem(name + ": parent entry length " + hex(h[0x26]));
        _parents[pending.key] = {LittleEndian::Read16(h, 0x23), h[0x25]};
        _headerNames[pending.key] = headerName;
    }
    unsigned active = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
        for (unsigned i = b == 0 ? 1 : 0; i < perBlock; ++i) {
            const uint8_t* e = blocks[b].data() + 4 + i * entryLength;
            if ((e[0] >> 4) == 0)
                continue;
            ++active;
            if (++_entries > 65535u * 13u)
                return;
            entry(e, chain[b] * kBlock + 4 + i * entryLength, pending.key, pending.path);
        }
    }
    const unsigned count = LittleEndian::Read16(h, 0x21);
    if (count == active + 1)
        warning(Finding::Kind::CountAbove,
                name + ": file count " + std::to_string(count) + ", one above its " +
                    std::to_string(active) + " entries (an unfinished change)",
                0, 0, pending.key);
    else if (count != active)
        problem(name + ": file count " + std::to_string(count) + ", but " + std::to_string(active) +
                " active entries");
}

void Walker::bitmap(unsigned first) {
    const unsigned count = (_total + 4095) / 4096;
    std::vector<uint8_t> bits(size_t(count) * kBlock);
    for (unsigned i = 0; i < count; ++i)
        if (!read(first + i, bits.data() + size_t(i) * kBlock)) {
            problem("the volume bit map block " + std::to_string(first + i) + " cannot be read");
            return;
        }
    auto isFree = [&](unsigned b) { return bits[b >> 3] & (0x80u >> (b & 7)); };
    unsigned leakStart = kNone, leaks = 0;
    auto endLeak = [&](unsigned end) {
        if (leakStart == kNone)
            return;
        std::string range = end - 1 == leakStart ? "block " + std::to_string(leakStart)
                                                 : "blocks " + std::to_string(leakStart) + "-" +
                                                       std::to_string(end - 1);
        warning(Finding::Kind::LeakedBlock, range + " marked used, but nothing owns them", 0, 0,
                leakStart);
        _report.findings.back().count = end - leakStart;
        leakStart = kNone;
    };
    for (unsigned b = 0; b < _total; ++b) {
        const bool free = isFree(b);
        _report.freeBlocks += free;
        if (free && _owner[b] != kNone)
            problem("block " + std::to_string(b) + " of " + _owners[_owner[b]] + " is marked free");
        if (!free && _owner[b] == kNone) {
            ++leaks;
            if (leakStart == kNone)
                leakStart = b;
        } else {
            endLeak(b);
        }
    }
    endLeak(_total);
    _report.leakedBlocks = leaks;
    // Nothing allocates past the end: a reader steps over such bits.
    for (unsigned b = _total; b < count * 4096; ++b)
        if (isFree(b)) {
            warning(Finding::Kind::Shape, "the bit map marks block " + std::to_string(b) +
                                              " free, past the volume's end");
            break;
        }
}

CheckReport Walker::run() {
    uint8_t block[kBlock];
    if (!read(2, block)) {
        problem("the volume directory (block 2) cannot be read");
        return _report;
    }
    const uint8_t* h = block + 4;
    if ((h[0] >> 4) != 0xF) {
        problem("block 2 holds no volume directory header");
        return _report;
    }
    const std::string name(reinterpret_cast<const char*>(h + 1), h[0] & 0x0F);
    if (FileName::Test(name) != 0)
        problem("the volume name breaks the ProDOS rules");
    _total = LittleEndian::Read16(h, 0x25);
    _report.totalBlocks = _total;
    if (_total > _deviceBlocks) {
        problem("the volume claims " + std::to_string(_total) + " blocks; the device holds " +
                std::to_string(_deviceBlocks));
        _total = _deviceBlocks;
    }
    const unsigned bitmapFirst = LittleEndian::Read16(h, 0x23);
    const unsigned bitmapCount = (_total + 4095) / 4096;
    if (_total < 7 || bitmapFirst < 3 || uint64_t{bitmapFirst} + bitmapCount > _total) {
        problem("the volume bit map (block " + std::to_string(bitmapFirst) + ", " +
                std::to_string(_total) + " blocks) lies outside the volume");
        return _report;
    }
    _owner.assign(_total, kNone);
    const unsigned boot = owner("the boot blocks");
    claim(1, boot);
    _owner[0] = boot;
    const unsigned map = owner("the volume bit map");
    for (unsigned i = 0; i < bitmapCount; ++i)
        claim(bitmapFirst + i, map);

    _pending.push_back({2, ""});
    while (!_pending.empty()) {
        Pending next = _pending.front();
        _pending.pop_front();
        directory(next);
    }
    // Each directory points back at one of the entries that name it, and that entry counts
    // its blocks.
    for (const auto& [key, refs] : _references) {
        auto parent = _parents.find(key);
        if (parent == _parents.end())
            continue; // its header was already reported
        const Reference* match = nullptr;
        for (const Reference& r : refs)
            if (r.block == parent->second.first && r.number == parent->second.second)
                match = &r;
        const Reference& r = match ? *match : refs.front();
        if (!match)
            problem("directory " + r.path + ": header points at entry " +
                        std::to_string(parent->second.second) + " of block " +
                        std::to_string(parent->second.first) + ", not at its entry",
                    r.address);
        // Readers go by the entry's name; a rename that stopped between its two writes leaves
        // the header naming it otherwise.
        if (match && _headerNames[key] != r.stored)
            warning(Finding::Kind::Shape,
                    "directory " + r.path + ": its header names it " + _headerNames[key]);
        const unsigned chain = _chainLength[key];
        if (chain == r.blocksUsed + 1)
            warning(Finding::Kind::ChainLonger,
                    "directory " + r.path + ": " + std::to_string(chain) +
                        " blocks, one more than its entry says (an unfinished change)",
                    r.address, 0, key);
        else if (chain != r.blocksUsed)
            problem("directory " + r.path + ": blocks_used " + std::to_string(r.blocksUsed) +
                        ", but its chain holds " + std::to_string(chain),
                    r.address);
        if (r.eof != r.blocksUsed * kBlock)
            problem("directory " + r.path + ": end of file " + std::to_string(r.eof) +
                        " is not 512 times its blocks_used",
                    r.address);
    }
    bitmap(bitmapFirst);
    return _report;
}

} // namespace

// Warnings do not count against a volume, so one with leaked blocks alone is still sound.
bool CheckReport::sound() const {
    for (const Finding& f : findings)
        if (f.severity == Finding::Severity::Problem)
            return false;
    return true;
}

unsigned CheckReport::count(Finding::Kind kind) const {
    unsigned n = 0;
    for (const Finding& f : findings)
        n += f.kind == kind;
    return n;
}

// A fresh Walker for each run, because its tables and report build up and are not reset.
CheckReport Check::Run(Device::BlockDevice& device) {
    return Walker(device).run();
}

int Check::Image(const char* path, std::FILE* out, unsigned partition) {
    std::shared_ptr<Device::BlockDevice> device;
    try {
        device = Device::BlockDevice::Open(path, File::ReadOnly,
                                           Device::BlockDevice::ImageType(path, 0));
    } catch (const std::exception& e) {
        std::fprintf(out, "%s: cannot be opened: %s\n", Pellix::Printable(path).c_str(),
                     Pellix::Printable(Pellix::UserMessage(e)).c_str());
        return 1;
    }
    if (!device) {
        std::fprintf(out, "%s: not a disk image of a supported kind\n", path);
        return 1;
    }
    const Device::PartitionLayout layout = Device::PartitionTable::Read(*device);
    if (layout.scheme == Device::FileSystem::None) {
        // A device without a layout is its one partition.
        if (partition > 1) {
            std::fprintf(out, "%s: has no partition %u (it holds one volume)\n", path, partition);
            return 1;
        }
        CheckReport report = Run(*device);
        Print(path, report, out);
        return report.sound() ? 0 : 1;
    }
    bool sound = true;
    unsigned checked = 0;
    for (const Device::Partition& p : layout.partitions) {
        if (partition != 0 && p.number != partition)
            continue;
        const bool prodos =
            std::any_of(p.findings.begin(), p.findings.end(), [](const auto& finding) {
                return finding.fs == Device::FileSystem::ProDOS;
            });
        const std::string label = std::string(path) + " partition " + std::to_string(p.number);
        std::shared_ptr<Device::BlockDevice> volume =
            prodos ? Device::PartitionTable::Open(device, p) : nullptr;
        if (!volume) {
            if (partition != 0) {
                std::fprintf(out, "%s: holds no ProDOS volume\n", label.c_str());
                return 1;
            }
            continue;
        }
        ++checked;
        CheckReport report = Run(*volume);
        Print(label.c_str(), report, out);
        sound = sound && report.sound();
    }
    if (checked == 0) {
        if (partition != 0)
            std::fprintf(out, "%s: has no partition %u\n", path, partition);
        else
            std::fprintf(out, "%s: no partition holds a ProDOS volume\n", path);
        return 1;
    }
    return sound ? 0 : 1;
}

void Check::Print(const char* path, const CheckReport& report, std::FILE* out) {
    unsigned problems = 0, warnings = 0;
    for (const Finding& f : report.findings) {
        const bool problem = f.severity == Finding::Severity::Problem;
        problems += problem;
        warnings += !problem;
        // A finding quotes names as the disk stores them: nothing of them may act on a terminal.
        std::fprintf(out, "%s: %s: %s\n", Pellix::Printable(path).c_str(),
                     problem ? "problem" : "warning", Pellix::Printable(f.message).c_str());
    }
    std::fprintf(out,
                 "%s: %s: %u problems, %u warnings; %u files, %u directories, %u of %u "
                 "blocks free\n",
                 Pellix::Printable(path).c_str(), report.sound() ? "sound" : "NOT sound", problems,
                 warnings, report.files, report.directories, report.freeBlocks, report.totalBlocks);
}

} // namespace ProDOS
