// Arbitrary bytes as a ProDOS volume put through the checker's repair. A look writes nothing; a
// repair of a volume with problems writes nothing; a repair of a sound one leaves it sound (no
// problem), with no more leaked blocks than before and the kept ones (a DOS volume's) still
// marked used, every file reading as before (a finished move drops one of its two entries), and
// nothing left for a second repair to do.

#include "Device/BlockDevice.h"
#include "Pellix/Exception.h"
#include "ProDOS/Check.h"
#include "ProDOS/Repair.h"
#include "ProDOS/VolumeWriter.h"
#include "support/Check.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using ProDOS::Finding;
using ProDOS::Repair;
using ProDOS::VolumeWriter;

namespace {

constexpr size_t kBlock = Device::kBlockSize;
constexpr unsigned kMaxDepth = 16;
constexpr size_t kMaxFiles = 512;

class Memory : public Device::BlockDevice {
public:
    Memory(const uint8_t* data, size_t size) : bytes((size + kBlock - 1) / kBlock * kBlock) {
        std::memcpy(bytes.data(), data, size);
    }
    void read(unsigned block, void* buffer) override {
        FUZZ_CHECK(block < blocks());
        std::memcpy(buffer, bytes.data() + block * kBlock, kBlock);
    }
    void write(unsigned block, const void* buffer) override {
        FUZZ_CHECK(block < blocks());
        std::memcpy(bytes.data() + block * kBlock, buffer, kBlock);
    }
    unsigned blocks() override { return static_cast<unsigned>(bytes.size() / kBlock); }
    bool readOnly() override { return false; }
    void sync() override {}

    std::vector<uint8_t> bytes;
};

// Every file by path, with its data fork; false when the walk met damage.
bool walk(VolumeWriter& volume, unsigned directory, const std::string& prefix, unsigned depth,
          std::map<std::string, std::string>& files) {
    if (depth > kMaxDepth)
        return false;
    for (const ProDOS::EntryInfo& e : volume.list(directory)) {
        if (files.size() >= kMaxFiles)
            return false;
        const std::string path = prefix + e.name;
        if (e.isDirectory) {
            files[path + "/"] = "";
            if (!walk(volume, e.keyPointer, path + "/", depth + 1, files))
                return false;
            continue;
        }
        std::string data(std::min<unsigned>(e.dataEof, 1 << 20), '\0');
        if (volume.read(e.address, VolumeWriter::kDataFork, 0, data.data(), data.size()) !=
            data.size())
            return false;
        files[path] = data;
    }
    return true;
}

bool filesOf(std::shared_ptr<Device::BlockDevice> device,
             std::map<std::string, std::string>& files) {
    try {
        VolumeWriter volume(device);
        return walk(volume, VolumeWriter::kVolumeDirectory, "", 0, files);
    } catch (const Pellix::Exception&) {
        return false;
    }
}

bool marked(const std::vector<uint8_t>& image, const Finding& leak, unsigned bitmap) {
    for (unsigned b = leak.block; b < leak.block + leak.count; ++b)
        if (image[bitmap * kBlock + b / 8] & (0x80u >> (b % 8)))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 * kBlock || size > 8 * 1024 * 1024)
        return 0;
    auto device = std::make_shared<Memory>(data, size);
    const std::vector<uint8_t> original = device->bytes;

    const Repair::Report looked = Repair::Look(*device);
    FUZZ_CHECK(device->bytes == original);

    // The files as the engine reads them, through a copy: opening may finish a change.
    std::map<std::string, std::string> before;
    const bool walked = filesOf(std::make_shared<Memory>(data, size), before);

    Repair::Report report;
    try {
        report = Repair::Run(device);
    } catch (const Pellix::Exception&) {
        // Damage met on the way: what was written still leaves no problem.
        FUZZ_CHECK(ProDOS::Check::Run(*device).sound() || device->bytes == original);
        return 0;
    }
    if (!looked.before.sound()) {
        FUZZ_CHECK(device->bytes == original);
        FUZZ_CHECK(report.repaired.empty());
        return 0;
    }
    FUZZ_CHECK(report.after.sound());
    FUZZ_CHECK(report.after.leakedBlocks <= looked.before.leakedBlocks);
    const unsigned bitmap = original[2 * kBlock + 4 + 0x23] | original[2 * kBlock + 4 + 0x24] << 8;
    for (const Finding& kept : looked.kept)
        FUZZ_CHECK(marked(device->bytes, kept, bitmap));

    std::map<std::string, std::string> after;
    if (walked && filesOf(device, after)) {
        const bool moved = looked.before.count(Finding::Kind::DuplicateEntry) != 0;
        for (const auto& [path, bytes] : after) {
            auto it = before.find(path);
            FUZZ_CHECK(it != before.end() || moved);
            FUZZ_CHECK(it == before.end() || it->second == bytes);
        }
        FUZZ_CHECK(moved || after.size() == before.size());
    }

    if (report.clean()) {
        const std::vector<uint8_t> repaired = device->bytes;
        const Repair::Report again = Repair::Run(device);
        FUZZ_CHECK(again.clean());
        FUZZ_CHECK(again.repaired.empty());
        FUZZ_CHECK(device->bytes == repaired);
    }
    return 0;
}
