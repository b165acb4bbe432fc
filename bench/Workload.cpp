/*
 * Builds the benchmark's volumes in memory as an ordered list of entries and writes that list out
 * as a disk image, a host directory tree or a manifest. The static factories fill the list from a
 * generator with a fixed seed, so names, sizes and contents repeat from run to run. Each factory
 * draws from one generator in sequence, so adding, removing or reordering a draw changes the
 * contents of everything after it.
 */
#include "bench/Workload.h"

#include "tools/lib/PascalBuilder.h"
#include "tools/lib/ProDOSBuilder.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace Bench {

namespace {

// Deterministic, so every run measures the same bytes.
class Random {
public:
    // The state must not be zero, because xorshift would then return zero forever; setting the low
    // bit ensures that. Seed 2, for example, starts from state 3.
    explicit Random(uint64_t seed) : _state(seed | 1) {}
    uint64_t next() {
        _state ^= _state << 13;
        _state ^= _state >> 7;
        _state ^= _state << 17;
        return _state;
    }
    // Gives 0 to n - 1; n must not be zero.
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }

private:
    uint64_t _state;
};

std::string randomBytes(Random& r, size_t size) {
    std::string s(size, '\0');
    // Each draw fills eight bytes, low byte first whatever the host's byte order. The inner bound
    // cuts the last draw short: a size of 10 takes two draws and uses two bytes of the second.
    for (size_t i = 0; i < size; i += 8) {
        uint64_t v = r.next();
        for (size_t j = 0; j < 8 && i + j < size; ++j)
            s[i + j] = static_cast<char>(v >> (8 * j));
    }
    return s;
}

// Prose-like lines, some indented, as source listings and documents are: it compresses the way
// real text does and exercises the indentation runs of Pascal text pages.
std::string text(Random& r, size_t size, char newline) {
    static const char* const words[] = {
        "the",  "volume", "block",   "index",  "file",  "begin", "end",   "procedure", "var",
        "type", "record", "integer", "string", "write", "read",  "apple", "disk",      "of",
        "to",   "and",    "while",   "repeat", "until", "if",    "then",  "else",      "case"};
    std::string s;
    // The last line can overshoot: it starts at size - 1 at the latest and has at most 78
    // characters (68 plus "procedure "), so 80 spare bytes avoid a reallocation.
    s.reserve(size + 80);
    while (s.size() < size) {
        // Indents by 0, 4, 8 or 12 spaces, and then adds words until the line reaches a target of
        // 30 to 69 characters.
        std::string line(r.below(4) * 4, ' ');
        unsigned target = 30 + r.below(40);
        while (line.size() < target) {
            line += words[r.below(sizeof words / sizeof words[0])];
            line += ' ';
        }
        // The space after the last word becomes the line end.
        line.back() = newline;
        s += line;
    }
    // Cuts the overshoot to give the exact size. The cut may fall inside a word, so the last byte
    // is made a line end again.
    s.resize(size);
    if (!s.empty())
        s.back() = newline;
    return s;
}

} // namespace

Workload::Workload(std::string name, Kind kind, unsigned blocks)
    : _name(std::move(name)), _kind(kind), _blocks(blocks) {}

uint64_t Workload::fileBytes() const {
    uint64_t total = 0;
    for (const Entry& e : _entries)
        total += e.bytes.size();
    return total;
}

unsigned Workload::fileCount() const {
    unsigned n = 0;
    for (const Entry& e : _entries)
        n += !e.directory;
    return n;
}

// The reference returned is good only until the next entry is added, as _entries may reallocate.
Workload::Entry& Workload::add(const std::string& path, std::string bytes, bool text) {
    Entry e;
    e.path = path;
    e.bytes = std::move(bytes);
    e.text = text;
    _entries.push_back(std::move(e));
    return _entries.back();
}

void Workload::addDirectory(const std::string& path) {
    Entry e;
    e.path = path;
    e.directory = true;
    _entries.push_back(std::move(e));
}

void Workload::writeImage(const std::string& path) const {
    if (_kind == Kind::ProDOS) {
        Tools::ProDOSBuilder b(_name, _blocks);
        for (const Entry& e : _entries) {
            if (e.directory) {
                b.addDirectory(e.path);
                continue;
            }
            Tools::ProDOSFile& f =
                b.addFile(e.path, std::vector<uint8_t>(e.bytes.begin(), e.bytes.end()));
            f.fileType = e.text ? 0x04 : 0x06;
        }
        b.write(path);
        return;
    }
    // This branch does not look at Entry::directory, so a Pascal workload must hold files only, as
    // PascalFiles() does.
    Tools::PascalBuilder b(_name, _blocks);
    for (const Entry& e : _entries) {
        if (e.text)
            b.addText(e.path, e.bytes);
        else
            b.addFile(e.path, 5, e.bytes);
    }
    b.write(path);
}

void Workload::writeTree(const std::string& tree) const {
    namespace fs = std::filesystem;
    fs::create_directories(tree);
    for (const Entry& e : _entries) {
        fs::path p = fs::path(tree) / e.path;
        if (e.directory) {
            fs::create_directories(p);
            continue;
        }
        // Lets a file be written even when no entry was added for its directory.
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        out.write(e.bytes.data(), static_cast<std::streamsize>(e.bytes.size()));
        if (!out)
            throw std::runtime_error("cannot write " + p.string());
    }
}

void Workload::writeManifest(const std::string& path) const {
    std::ofstream out(path);
    for (const Entry& e : _entries) {
        // Gives lines such as "d WIDE" and "f 64 WIDE/F1", in the order of the entries.
        if (e.directory)
            out << "d " << e.path << '\n';
        else
            out << "f " << e.bytes.size() << ' ' << e.path << '\n';
    }
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// A full 32 MiB volume holding six tree files of 5 MiB: half incompressible, half text-like.
Workload Workload::LargeFiles() {
    Workload w("Large", Kind::ProDOS, 65535);
    Random r(1);
    // Six files of 10,240 blocks of 512 bytes take 61,440 of the 65,535 blocks, which leaves room
    // for index blocks and the directory. TREE2, TREE4 and TREE6 are the text ones.
    for (int i = 0; i < 6; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "TREE%d", i + 1);
        if (i % 2)
            w.add(name, text(r, 5u << 20, '\r'), true);
        else
            w.add(name, randomBytes(r, 5u << 20));
    }
    return w;
}

// The `before` names must match what SmallFiles() and PascalFiles() call the file they rename:
// number 500 of WIDE and the fourth data file.
Workload::Rename Workload::Renamed(Kind kind) {
    if (kind == Kind::ProDOS)
        return {"F500", "CHANGED"};
    return {"DATA4.DATA", "CHANGED.DATA"};
}

// 2,000 small files: one directory of 500, and ten directories of three subdirectories of 50.
Workload Workload::SmallFiles(bool changed) {
    Workload w("Small", Kind::ProDOS, 65535);
    Random r(2);
    auto file = [&](const std::string& path) {
        // Sizes run from 64 to 6,063 bytes.
        size_t size = 64 + r.below(6000);
        if (r.below(2))
            w.add(path, text(r, size, '\r'), true);
        else
            w.add(path, randomBytes(r, size));
    };
    w.addDirectory("WIDE");
    // A new name draws nothing from the generator, so the changed volume has the same sizes and
    // bytes in every file, the renamed one included.
    for (int i = 0; i < 500; ++i)
        file("WIDE/" +
             (changed && i == 499 ? Renamed(Kind::ProDOS).after : "F" + std::to_string(i + 1)));
    for (int d = 0; d < 10; ++d) {
        std::string dir = "DIR" + std::to_string(d + 1);
        w.addDirectory(dir);
        for (int s = 0; s < 3; ++s) {
            std::string sub = dir + "/SUB" + std::to_string(s + 1);
            w.addDirectory(sub);
            for (int i = 0; i < 50; ++i)
                file(sub + "/F" + std::to_string(i + 1));
        }
    }
    return w;
}

// A Pascal volume of four text files and four data files of the same sizes.
Workload Workload::PascalFiles(bool changed) {
    Workload w("BENCH", Kind::Pascal, 65535);
    Random r(3);
    const size_t size = 3u << 20;
    for (int i = 0; i < 4; ++i)
        w.add("TEXT" + std::to_string(i + 1) + ".TEXT", text(r, size, '\n'), true);
    // Here too only the name depends on `changed`; the fourth file's bytes are the same either
    // way.
    for (int i = 0; i < 4; ++i)
        w.add(changed && i == 3 ? Renamed(Kind::Pascal).after
                                : "DATA" + std::to_string(i + 1) + ".DATA",
              randomBytes(r, size));
    return w;
}

} // namespace Bench
