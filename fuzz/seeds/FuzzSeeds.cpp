// Makes the seed corpora of the fuzz targets: one folder per target under the output folder.
// Seeds come from the library's own image creation and from a folder of real images, which is
// read at run time and never copied into the repository.
//
//   fuzz_seeds OUTPUT [REAL_IMAGES]

#include "Device/BlockDevice.h"
#include "Pellix/Exception.h"
#include "tools/lib/PascalBuilder.h"

#if __has_include("tools/lib/ProDOSBuilder.h")
#include "tools/lib/ProDOSBuilder.h"
#include "tools/lib/ProDOSSample.h"
#include "tools/lib/WozBuilder.h"
#define PELLIX_SEEDS_PRODOS 1
#endif

#if __has_include("tools/lib/DOSBuilder.h") && __has_include("DOS/Disk.h")
#include "DOS/Disk.h"
#include "tools/lib/DOSBuilder.h"
#define PELLIX_SEEDS_DOS 1
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

class SeedWriter {
public:
    explicit SeedWriter(fs::path out) : _out(std::move(out)) {}

    void add(const std::string& target, const std::string& name, const std::string& bytes) {
        fs::path dir = _out / target;
        fs::create_directories(dir);
        std::ofstream(dir / name, std::ios::binary).write(bytes.data(), bytes.size());
        ++_count;
    }

    void copy(const std::string& target, const fs::path& file) {
        fs::path dir = _out / target;
        fs::create_directories(dir);
        fs::copy_file(file, dir / file.filename(), fs::copy_options::overwrite_existing);
        ++_count;
    }

    unsigned count() const { return _count; }

private:
    fs::path _out;
    unsigned _count = 0;
};

std::string readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The blocks of an image in ProDOS order, as the volume targets read their input; empty when
// the library cannot open it.
std::string blocksOf(const fs::path& path, unsigned type) {
    try {
        std::shared_ptr<Device::BlockDevice> device =
            Device::BlockDevice::Open(path.c_str(), File::ReadOnly, type);
        if (!device)
            return {};
        std::string bytes(size_t{device->blocks()} * Device::kBlockSize, '\0');
        for (unsigned b = 0; b < device->blocks(); ++b)
            device->read(b, &bytes[size_t{b} * Device::kBlockSize]);
        return bytes;
    } catch (const Pellix::Exception& e) {
        std::fprintf(stderr, "fuzz_seeds: %s: %s\n", path.c_str(), e.what());
        return {};
    }
}

// A gzip file of the bytes, as the gzip container reads it.
std::string gzipped(const std::string& in) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    std::string out(deflateBound(&z, in.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
    out.resize(z.total_out);
    deflateEnd(&z);
    return done ? out : std::string();
}

// Empty images of every container the library can create.
void createdContainers(SeedWriter& seeds, const fs::path& scratch) {
    const struct {
        const char* name;
        unsigned type;
    } kinds[] = {
        {"empty.2mg", Device::kImageType2IMG},    {"empty.dc42", Device::kImageTypeDC42},
        {"empty.dvx", Device::kImageTypeDavex},   {"empty.po", Device::kImageTypeProDOSOrder},
        {"empty.do", Device::kImageTypeDOSOrder},
    };
    for (const auto& k : kinds) {
        fs::path path = scratch / k.name;
        try {
            std::shared_ptr<Device::BlockDevice> device =
                Device::BlockDevice::Create(path.c_str(), "SEED", 280, k.type);
            if (!device)
                continue;
            device->sync();
            device.reset();
            seeds.add("fuzz_image", k.name, readWhole(path));
            seeds.add("fuzz_image", std::string(k.name) + ".gz", gzipped(readWhole(path)));
        } catch (const Pellix::Exception& e) {
            std::fprintf(stderr, "fuzz_seeds: %s: %s\n", k.name, e.what());
        }
    }
}

#ifdef PELLIX_SEEDS_PRODOS
// Small ProDOS volumes holding every storage form: a flat ProDOS-order seed for the volume
// target, and the same volume in a few containers for the container target.
void builtProDOSVolumes(SeedWriter& seeds) {
    auto bytesOf = [](const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); };
    try {
        // Small volumes fuzz fastest.
        Tools::ProDOSBuilder tiny("Tiny", 48);
        tiny.addFile("A", "A\r");
        tiny.addFile("D/B", std::vector<uint8_t>(1100, 0x42));
        seeds.add("fuzz_prodos", "built-tiny.po", bytesOf(tiny.build()));

        Tools::ProDOSBuilder small("Seed", 280);
        small.addFile("Hello", "Hello, world\r").fileType = 0x04;
        small.addFile("Dir/Sub/Seedling", std::vector<uint8_t>(300, 0x41));
        std::vector<uint8_t> sapling(5000);
        for (size_t i = 0; i < sapling.size(); ++i)
            sapling[i] = i / 512 == 2 ? 0 : static_cast<uint8_t>(i * 7);
        small.addFile("Dir/Sapling", sapling).dataLayout.sparseBlocks = {2};
        Tools::ProDOSFile& forked = small.addFile("Forked", std::vector<uint8_t>(700, 0x5A));
        forked.resource = std::vector<uint8_t>(1200, 0xA5);
        forked.finderInfo = std::array<uint8_t, 16>{1, 'T', 'E', 'X', 'T', 'p', 'd', 'o', 's'};
        std::vector<uint8_t> volume = small.build();
        seeds.add("fuzz_prodos", "built-small.po", bytesOf(volume));
        seeds.add("fuzz_image", "built-small.po", bytesOf(volume));
        seeds.add("fuzz_image", "built-small.do", bytesOf(Tools::ProDOSBuilder::DOSOrder(volume)));
        // The same disk as nibble tracks: a WOZ 2 with a FLUX track, and a .nib. The WOZ has
        // its CRC cleared (none computed), so that changed bytes reach the chunk parser.
        Tools::WozBuilder woz(volume);
        woz.fluxTracks = {17};
        std::vector<uint8_t> capture = woz.woz(2);
        std::fill(capture.begin() + 8, capture.begin() + 12, 0);
        seeds.add("fuzz_image", "built-small.woz", bytesOf(capture));
        seeds.add("fuzz_image", "built-small.nib", bytesOf(woz.nib()));
        seeds.add("fuzz_probe", "built-small.po", bytesOf(volume));
        seeds.add("fuzz_probe", "built-small.do", bytesOf(Tools::ProDOSBuilder::DOSOrder(volume)));

        // A tree file with a sparse index block, in the volume the README describes.
        Tools::ProDOSBuilder sample("Sample", 1600);
        Tools::addSampleFiles(sample);
        seeds.add("fuzz_prodos", "built-sample.po", bytesOf(sample.build()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz_seeds: ProDOS volumes: %s\n", e.what());
    }
}
#endif

// Small Pascal volumes made byte by byte: text pages with space runs, data files, a gap, and
// headers at the edges of what loads.
void pascalVolumes(SeedWriter& seeds) {
    auto add = [&](const char* name, const Tools::PascalBuilder& b) {
        std::vector<uint8_t> bytes = b.build();
        seeds.add("fuzz_pascal", name, std::string(bytes.begin(), bytes.end()));
    };
    std::string text;
    for (int i = 0; i < 120; ++i)
        text += std::string(i % 11, ' ') + "line " + std::to_string(i) + "\n";
    Tools::PascalBuilder mixed("SEED", 64);
    mixed.lastBoot(0x3053);
    mixed.addText("NOTES.TEXT", text, 0x3053);
    mixed.addFile("CODE", 2, std::string(700, 'c')).gapBefore = 3;
    mixed.addFile("EMPTY", 5, "");
    add("pascal-mixed", mixed);

    Tools::PascalBuilder small("TINY", 16);
    small.headerLastBlock = 3;
    small.addText("A.TEXT", "x\n").firstBlock = 4;
    add("pascal-short-directory", small);

    Tools::PascalBuilder partial("PART", 32);
    partial.addFile("T.TEXT", 3, std::string(1024, '\0') + "abc\x10(d\r").lastByte = 9;
    add("pascal-partial-page", partial);
}

#ifdef PELLIX_SEEDS_DOS
// Small DOS 3.3 disks made byte by byte, as ProDOS-order blocks: every type, holes, a
// random-access text file, a long file of several lists, a 40-track disk, and damaged chains.
void dosVolumes(SeedWriter& seeds) {
    auto add = [&](const char* name, Tools::DOSBuilder& b) {
        std::vector<uint8_t> bytes = b.buildProDOSOrder();
        seeds.add("fuzz_dos", name, std::string(bytes.begin(), bytes.end()));
        seeds.add("fuzz_dos_write", name, std::string(bytes.begin(), bytes.end()));
    };
    auto fill = [](Tools::DOSBuilder& b) {
        b.addText("NOTES", "First line\nsecond line\n").locked = true;
        b.addBasic("HELLO", 0x02, std::string(300, '\x80'));
        b.addBasic("INTEGER", 0x01, std::string(40, 'i'));
        b.addBinary("CODE", 0x0803, std::string(700, '\x4C'));
        b.addRandomText("RECORDS", 120, {{0, "first"}, {9, "tenth"}});
        std::string sparse(256 * 4, 's');
        std::fill(sparse.begin() + 256, sparse.begin() + 512, '\0');
        b.addFile("SPARSE", 0x08, sparse).holes = {1};
        b.addFile("RELOC", 0x10, "r");
        b.addFile("NEW A", 0x20, "a");
        b.addFile("NEW B", 0x40, "b");
        b.addText("CTRL\x07/NAME", "x\n");
        b.addText("NOTES", "again\n");
    };
    try {
        Tools::DOSBuilder every;
        fill(every);
        add("dos-every-type", every);
        Tools::DOSBuilder forty(40);
        fill(forty);
        forty.addFile("LONG", 0x08, std::string(256 * 130, 'l'));
        add("dos-40-tracks", forty);
        Tools::DOSBuilder loop;
        fill(loop);
        loop.catalogLinks[1] = {17, 15};
        loop.file(0).listPointer = Tools::DOSSector{17, 0};
        loop.file(3).data[3] = '\xFF';
        add("dos-damaged", loop);
        // 800K disks of two volumes: one after the other, and in the halves of every block.
        Tools::DOSBuilder first(50, 1, 32), second(50, 2, 32);
        fill(first);
        second.addText("HELLO2", "two\n");
        std::vector<uint8_t> pair = first.build();
        const std::vector<uint8_t> other = second.build();
        const std::vector<uint8_t> halves = Tools::DOSBuilder::Halves(other, pair);
        seeds.add("fuzz_dos", "dos-800k-halves", std::string(halves.begin(), halves.end()));
        pair.insert(pair.end(), other.begin(), other.end());
        seeds.add("fuzz_dos", "dos-800k-pair", std::string(pair.begin(), pair.end()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz_seeds: DOS volumes: %s\n", e.what());
    }
}

bool isDOS(const fs::path& path) {
    try {
        return DOS::Disk::Probe(Device::BlockDevice::Open(
            path.c_str(), File::ReadOnly, Device::BlockDevice::ImageType(path.c_str(), 0)));
    } catch (const std::exception&) {
        return false;
    }
}
#endif

// The conversions' target: its first byte picks the file's type (see FuzzConvert.cpp), the rest
// is the file, one made file of each type.
void convertedFiles(SeedWriter& seeds) {
    const std::string applesoft("\x0B\x08\x0A\x00\xBA\"HI\"\x00\x11\x08\x14\x00\xAB"
                                "10\x00\x00\x00",
                                24);
    const std::string integer("\x0A\x0A\x00\x61\x28\xC8\xC9\x29\x03\x01"
                              "\x08\x14\x00\x5F\xB1\x0A\x00\x01",
                              18);
    std::string hires(8192, '\0'), shr(32768, '\0');
    for (size_t i = 0; i < hires.size(); ++i)
        hires[i] = static_cast<char>(i * 7 % 251);
    for (size_t i = 0; i < 32000; ++i)
        shr[i] = static_cast<char>(i % 253);
    shr[0x7D00 + 1] = static_cast<char>(0x81);
    shr[0x7D00 + 2] = 0x20;
    std::string packed;
    for (size_t at = 0; at < shr.size(); at += 64)
        packed += '\x3F' + shr.substr(at, 64);
    const struct {
        char kind;
        const char* name;
        std::string bytes;
    } files[] = {
        {0, "applesoft", applesoft},
        {1, "integer", integer},
        {2, "text", "HELLO\rWORLD\x04\x8D"},
        {3, "hires", hires},
        {4, "hires-mono", hires},
        {5, "super-hires", shr},
        {6, "packed-super-hires", packed},
    };
    for (const auto& f : files)
        seeds.add("fuzz_convert", f.name,
                  std::string(1, f.name == std::string("hires-mono") ? '\x84' : f.kind) + f.bytes);
}

// Real images: every file seeds the container target; the volumes seed the targets of their
// file system, as ProDOS-order blocks; archives and nibble images seed theirs as they are.
void realImages(SeedWriter& seeds, const fs::path& dir) {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir, ec)) {
        if (!e.is_regular_file())
            continue;
        const fs::path& path = e.path();
        const std::string folder = path.parent_path().filename().string();
        const std::string ext = path.extension().string();
        if (ext == ".json" || ext == ".md")
            continue;
        seeds.copy("fuzz_image", path);
        seeds.copy("fuzz_probe", path);
        const std::string name = folder + "-" + path.filename().string();
        if (folder == "prodos" || folder == "pascal") {
            std::string blocks = blocksOf(path, Device::BlockDevice::ImageType(path.c_str(), 0));
            if (!blocks.empty())
                seeds.add(folder == "prodos" ? "fuzz_prodos" : "fuzz_pascal", name, blocks);
        } else if (folder == "sdk") {
            seeds.copy("fuzz_nufx", path);
        } else if (folder == "nib") {
            seeds.copy("fuzz_nibble", path);
        }
#ifdef PELLIX_SEEDS_DOS
        // DOS 3.3 disks come in every container (a ProDOS volume may hold one too).
        if (isDOS(path)) {
            std::string blocks = blocksOf(path, Device::BlockDevice::ImageType(path.c_str(), 0));
            if (!blocks.empty()) {
                seeds.add("fuzz_dos", name, blocks);
                seeds.add("fuzz_dos_write", name, blocks);
            }
        }
#endif
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: fuzz_seeds OUTPUT [REAL_IMAGES]\n");
        return 2;
    }
    fs::path out = argv[1];
    fs::create_directories(out);
    fs::path scratch = out / ".scratch";
    fs::create_directories(scratch);

    SeedWriter seeds(out);
    createdContainers(seeds, scratch);
#ifdef PELLIX_SEEDS_PRODOS
    builtProDOSVolumes(seeds);
#endif
    pascalVolumes(seeds);
    convertedFiles(seeds);
#ifdef PELLIX_SEEDS_DOS
    dosVolumes(seeds);
#endif
    if (argc == 3)
        realImages(seeds, argv[2]);
    // The volume changes and the repair start from the same volumes; the changes read their
    // script from the end.
    std::error_code ec;
    fs::copy(out / "fuzz_pascal", out / "fuzz_pascal_write", fs::copy_options::recursive, ec);
    fs::copy(out / "fuzz_prodos", out / "fuzz_prodos_write", fs::copy_options::recursive, ec);
    fs::copy(out / "fuzz_prodos", out / "fuzz_prodos_repair", fs::copy_options::recursive, ec);
    fs::remove_all(scratch);
    std::printf("fuzz_seeds: %u seeds in %s\n", seeds.count(), out.c_str());
    return 0;
}
