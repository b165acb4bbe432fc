// Arbitrary bytes as a writable ProDOS volume and a script of changes: creating files and
// directories, writing and truncating either fork, removing, renaming within and across
// directories, metadata, Finder information and resource forks. The script is taken from the
// end of the input, the volume from the rest. After every change the volume check must find the
// volume as sound as before (no problem, no new leaked block), every file the change did not
// touch must read as before, and what was written must read back; at the end the volume must
// open again from the image with the same files. A volume the check refuses must refuse every
// change and stay byte for byte as it was.

#include "Device/BlockDevice.h"
#include "Pellix/Exception.h"
#include "ProDOS/Check.h"
#include "ProDOS/EntryRecord.h"
#include "ProDOS/VolumeWriter.h"
#include "support/Check.h"
#include "support/ScratchImage.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using ProDOS::EntryInfo;
using ProDOS::VolumeWriter;

namespace {

constexpr unsigned kMaxSteps = 24;
constexpr unsigned kMaxWrite = 3000;
constexpr unsigned kRoot = VolumeWriter::kVolumeDirectory;

const char* const kNames[] = {
    "A",
    "a",
    "B.TXT",
    "b.txt",
    "Dir",
    "DIR",
    "Sub.Dir",
    "X1",
    "",
    "1ABC",
    "A B",
    "A/B",
    "ABCDEFGHIJKLMNO",
    "ABCDEFGHIJKLMNOP",
    ".A",
    "PRODOS",
};

struct Item {
    bool directory = false;
    unsigned key = 0, address = 0, fileType = 0, auxType = 0;
    bool forked = false;
    bool leaving = false; // marked as the old entry of a move
    std::string data, resource;
};

using Tree = std::map<std::string, Item>;

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string forkBytes(VolumeWriter& w, const EntryInfo& e, unsigned fork) {
    std::string out(fork ? e.resourceEof : e.dataEof, '\0');
    if (!out.empty())
        FUZZ_CHECK(w.read(e.address, fork, 0, out.data(), out.size()) == out.size());
    return out;
}

void walk(VolumeWriter& w, unsigned key, const std::string& prefix, Tree& out, int depth) {
    FUZZ_CHECK(depth < 64);
    for (const EntryInfo& e : w.list(key)) {
        Item& item = out[prefix + upper(e.name)];
        item.directory = e.isDirectory;
        item.key = e.keyPointer;
        item.address = e.address;
        item.fileType = e.fileType;
        item.auxType = e.auxType;
        item.forked = e.hasResourceFork;
        item.leaving = e.access & ProDOS::EntryRecord::kMovingAway;
        if (e.isDirectory) {
            walk(w, e.keyPointer, prefix + upper(e.name) + "/", out, depth + 1);
        } else {
            item.data = forkBytes(w, e, 0);
            if (e.hasResourceFork)
                item.resource = forkBytes(w, e, 1);
        }
    }
}

Tree treeOf(VolumeWriter& w) {
    Tree t;
    walk(w, kRoot, "", t, 0);
    return t;
}

// What a change may alter: paths equal to one of these or below one.
struct Touched {
    std::vector<std::string> paths;
    bool covers(const std::string& p) const {
        for (const std::string& t : paths)
            if (p == t ||
                (p.size() > t.size() && p.compare(0, t.size(), t) == 0 && p[t.size()] == '/'))
                return true;
        return false;
    }
};

struct Place {
    unsigned key;
    std::string path; // "" for the volume directory, else "DIR/" style prefix
};

std::vector<Place> directories(const Tree& t) {
    std::vector<Place> out{{kRoot, ""}};
    for (const auto& [path, item] : t)
        if (item.directory)
            out.push_back({item.key, path + "/"});
    return out;
}

std::string pickName(FuzzedDataProvider& fdp, const Tree& t, const Place& dir) {
    switch (fdp.ConsumeIntegralInRange<unsigned>(0, 2)) {
    case 0:
        return kNames[fdp.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
    case 1: {
        std::vector<std::string> here;
        for (const auto& [path, item] : t)
            if (path.compare(0, dir.path.size(), dir.path) == 0 &&
                path.find('/', dir.path.size()) == std::string::npos)
                here.push_back(path.substr(dir.path.size()));
        if (!here.empty())
            return here[fdp.ConsumeIntegralInRange<size_t>(0, here.size() - 1)];
        return "A";
    }
    default:
        return fdp.ConsumeRandomLengthString(17);
    }
}

const Place& pickDirectory(FuzzedDataProvider& fdp, const std::vector<Place>& dirs) {
    return dirs[fdp.ConsumeIntegralInRange<size_t>(0, dirs.size() - 1)];
}

// A file of the tree, or null.
const std::pair<const std::string, Item>* pickFile(FuzzedDataProvider& fdp, const Tree& t) {
    std::vector<const std::pair<const std::string, Item>*> files;
    for (const auto& entry : t)
        if (!entry.second.directory)
            files.push_back(&entry);
    if (files.empty())
        return nullptr;
    return files[fdp.ConsumeIntegralInRange<size_t>(0, files.size() - 1)];
}

uint64_t pickOffset(FuzzedDataProvider& fdp, size_t size) {
    switch (fdp.ConsumeIntegralInRange<unsigned>(0, 3)) {
    case 0:
        return size;
    case 1:
        return fdp.ConsumeIntegralInRange<uint64_t>(0, size + 1024);
    case 2:
        return fdp.ConsumeIntegralInRange<uint64_t>(0, 300000);
    default:
        return fdp.ConsumeIntegralInRange<uint64_t>(0xFFFF00, 0x1000010);
    }
}

// Runs one change, noting in `touched` what it may alter before it makes it: a step that
// throws after a change went through (a removed file written past the largest fork) still
// names what it changed.
void step(FuzzedDataProvider& fdp, VolumeWriter& w, const Tree& t, Touched& touched) {
    const std::vector<Place> dirs = directories(t);
    const Place& dir = pickDirectory(fdp, dirs);
    const unsigned op = fdp.ConsumeIntegralInRange<unsigned>(0, 10);
    switch (op) {
    case 0:
    case 1: {
        std::string name = pickName(fdp, t, dir);
        touched.paths.push_back(dir.path + upper(name));
        ProDOS::NewEntry attributes;
        attributes.fileType = fdp.ConsumeIntegral<uint8_t>();
        EntryInfo e =
            op == 0 ? w.create(dir.key, name, attributes) : w.mkdir(dir.key, name, attributes);
        FUZZ_CHECK(upper(e.name) == upper(name));
        return;
    }
    case 2:
    case 3: {
        std::string name = pickName(fdp, t, dir);
        touched.paths.push_back(dir.path + upper(name));
        if (op == 3) {
            w.rmdir(dir.key, name);
        } else if (!fdp.ConsumeBool()) {
            w.unlink(dir.key, name);
        } else {
            // Removed while in use: written and read on, then given back.
            const unsigned gone = w.detach(dir.key, name);
            try {
                const uint64_t offset = pickOffset(fdp, 0);
                const std::string data(fdp.ConsumeIntegralInRange<unsigned>(0, kMaxWrite), 'd');
                const size_t written = w.write(gone, 0, offset, data.data(), data.size());
                std::string back(written, '\0');
                FUZZ_CHECK(w.read(gone, 0, offset, back.data(), written) == written);
                FUZZ_CHECK(back == data.substr(0, written));
            } catch (...) {
                w.release(gone);
                throw;
            }
            w.release(gone);
        }
        return;
    }
    case 4: {
        std::string from = pickName(fdp, t, dir);
        const Place& to = pickDirectory(fdp, dirs);
        std::string name = pickName(fdp, t, to);
        touched.paths.push_back(dir.path + upper(from));
        touched.paths.push_back(to.path + upper(name));
        // Sometimes with new types, given with the name (a file type past a byte is refused).
        ProDOS::Metadata types;
        if (fdp.ConsumeBool()) {
            types.fileType = fdp.ConsumeIntegralInRange<unsigned>(0, 0x100);
            types.auxType = fdp.ConsumeIntegral<uint16_t>();
        }
        const EntryInfo moved = w.rename(dir.key, from, to.key, name, nullptr, types);
        const std::optional<EntryInfo> found = w.lookup(to.key, name);
        FUZZ_CHECK(found && found->address == moved.address);
        if (types.fileType && !found->isDirectory) {
            FUZZ_CHECK(found->fileType == *types.fileType);
            FUZZ_CHECK(found->auxType == *types.auxType);
        }
        return;
    }
    default:
        break;
    }
    const auto* file = pickFile(fdp, t);
    if (!file)
        return;
    touched.paths.push_back(file->first);
    const Item& item = file->second;
    const unsigned fork = item.forked ? fdp.ConsumeIntegralInRange<unsigned>(0, 1) : 0;
    const std::string& bytes = fork ? item.resource : item.data;
    switch (op) {
    case 5:
    case 6: {
        const uint64_t offset = pickOffset(fdp, bytes.size());
        const unsigned size = fdp.ConsumeIntegralInRange<unsigned>(0, kMaxWrite);
        std::string data(size, '\0');
        for (unsigned i = 0; i < size; ++i)
            data[i] = static_cast<char>(i * 31 + offset + 1);
        size_t written = w.write(item.address, fork, offset, data.data(), data.size());
        FUZZ_CHECK(written <= size);
        FUZZ_CHECK(size == 0 || written > 0);
        std::string back(written, '\0');
        FUZZ_CHECK(w.read(item.address, fork, offset, back.data(), written) == written);
        FUZZ_CHECK(back == data.substr(0, written));
        break;
    }
    case 7: {
        const uint64_t size = pickOffset(fdp, bytes.size());
        w.truncate(item.address, fork, size);
        EntryInfo e = w.stat(item.address);
        FUZZ_CHECK((fork ? e.resourceEof : e.dataEof) == size);
        // What was below the new end still is; nothing past the old end came back.
        std::string now = forkBytes(w, e, fork);
        const size_t kept = std::min<size_t>(bytes.size(), now.size());
        FUZZ_CHECK(now.compare(0, kept, bytes, 0, kept) == 0);
        FUZZ_CHECK(now.find_first_not_of('\0', kept) == std::string::npos);
        break;
    }
    case 8: {
        ProDOS::Metadata m;
        m.fileType = fdp.ConsumeIntegralInRange<unsigned>(0, 0x100);
        m.auxType = fdp.ConsumeIntegral<uint16_t>();
        m.access = fdp.ConsumeIntegral<uint8_t>();
        m.modified = fdp.ConsumeIntegralInRange<int64_t>(-3000000000LL, 4000000000LL);
        w.setMetadata(item.address, m);
        break;
    }
    case 9: {
        std::array<uint8_t, 32> info{};
        for (uint8_t& b : info)
            b = fdp.ConsumeIntegral<uint8_t>();
        w.setFinderInfo(item.address, info);
        FUZZ_CHECK(w.finderInfo(item.address) == info);
        break;
    }
    default:
        if (item.forked)
            w.removeResourceFork(item.address);
        else
            w.addResourceFork(item.address);
        break;
    }
}

std::string fileBytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void checkSound(Device::BlockDevice& device, VolumeWriter& w, unsigned leaked) {
    ProDOS::CheckReport report = ProDOS::Check::Run(device);
    if (!report.sound() || report.leakedBlocks > leaked) {
        for (const ProDOS::Finding& f : report.findings)
            std::fprintf(stderr, "check: %s\n", f.message.c_str());
    }
    FUZZ_CHECK(report.sound());
    FUZZ_CHECK(report.leakedBlocks <= leaked);
    FUZZ_CHECK(report.count(ProDOS::Finding::Kind::DuplicateEntry) == 0);
    FUZZ_CHECK(report.count(ProDOS::Finding::Kind::CountAbove) == 0);
    FUZZ_CHECK(report.count(ProDOS::Finding::Kind::ChainLonger) == 0);
    FUZZ_CHECK(report.freeBlocks == w.freeBlocks());
}

bool same(const Item& a, const Item& b) {
    return a.directory == b.directory && a.data == b.data && a.resource == b.resource &&
           a.forked == b.forked && a.fileType == b.fileType && a.auxType == b.auxType;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::ScratchImage scratch("po");
    const size_t scriptSize = size < 96 ? size / 2 : 96;
    FuzzedDataProvider script(data + size - scriptSize, scriptSize);
    scratch.write(data, size - scriptSize, Device::kBlockSize);

    // The files as a reader sees them before the open: the open may finish what the engine's
    // own crash order left (a move's old entry, marked, goes), and must change nothing else.
    std::optional<Tree> seen;
    try {
        auto reading = Device::BlockDevice::Open(scratch.path(), File::ReadOnly,
                                                 Device::kImageTypeProDOSOrder);
        if (reading) {
            VolumeWriter reader(reading);
            seen = treeOf(reader);
        }
    } catch (const Pellix::Exception&) {
    }

    std::shared_ptr<Device::BlockDevice> device;
    std::unique_ptr<VolumeWriter> writer;
    try {
        device = Device::BlockDevice::Open(scratch.path(), File::ReadWrite,
                                           Device::kImageTypeProDOSOrder);
        if (!device)
            return 0;
        writer = std::make_unique<VolumeWriter>(device);
    } catch (const Pellix::Exception&) {
        return 0;
    }
    if (seen && writer->writable()) {
        std::optional<Tree> opened;
        try {
            opened = treeOf(*writer);
        } catch (const Pellix::Exception&) {
        }
        if (opened) {
            for (const auto& [path, item] : *seen) {
                if (item.leaving)
                    continue;
                auto it = opened->find(path);
                FUZZ_CHECK(it != opened->end());
                FUZZ_CHECK(same(it->second, item));
            }
        }
    }

    if (!writer->writable()) {
        // Every change is refused and the image stays as it was.
        const std::string before = fileBytes(scratch.path());
        const std::string name = kNames[script.ConsumeIntegralInRange<size_t>(0, 7)];
        auto refused = [](auto change) {
            try {
                change();
            } catch (const Pellix::Exception& e) {
                return e.error() == EROFS;
            }
            return false;
        };
        FUZZ_CHECK(refused([&] { writer->create(kRoot, name, {}); }));
        FUZZ_CHECK(refused([&] { writer->mkdir(kRoot, name, {}); }));
        FUZZ_CHECK(refused([&] { writer->unlink(kRoot, name); }));
        FUZZ_CHECK(refused([&] { writer->rmdir(kRoot, name); }));
        FUZZ_CHECK(refused([&] { writer->rename(kRoot, name, kRoot, "B"); }));
        FUZZ_CHECK(refused([&] { writer->write(1029, 0, 0, "x", 1); }));
        writer.reset();
        device.reset();
        FUZZ_CHECK(fileBytes(scratch.path()) == before);
        return 0;
    }

    const unsigned leaked = writer->openingCheck().leakedBlocks;
    Tree tree;
    try {
        tree = treeOf(*writer);
    } catch (const Pellix::Exception&) {
        return 0; // a fork the check accepts but the device cannot give (past its end)
    }
    for (unsigned i = 0; i < kMaxSteps && script.remaining_bytes() > 0; ++i) {
        Touched touched;
        try {
            step(script, *writer, tree, touched);
        } catch (const Pellix::Exception& e) {
            // Refusals are fine; a failing device is not expected from a file in memory.
            FUZZ_CHECK(e.error() != EIO && e.error() != 0);
        }
        checkSound(*device, *writer, leaked);
        Tree after = treeOf(*writer);
        for (const auto& [path, item] : tree) {
            if (touched.covers(path))
                continue;
            auto it = after.find(path);
            FUZZ_CHECK(it != after.end());
            FUZZ_CHECK(same(it->second, item));
        }
        tree = std::move(after);
    }
    writer->sync();
    writer.reset();
    device.reset();

    // The image opens again, with the same files.
    device =
        Device::BlockDevice::Open(scratch.path(), File::ReadWrite, Device::kImageTypeProDOSOrder);
    FUZZ_CHECK(device != nullptr);
    VolumeWriter again(device);
    FUZZ_CHECK(again.writable());
    Tree reread = treeOf(again);
    FUZZ_CHECK(reread.size() == tree.size());
    for (const auto& [path, item] : tree) {
        auto it = reread.find(path);
        FUZZ_CHECK(it != reread.end());
        FUZZ_CHECK(same(it->second, item));
    }
    return 0;
}
