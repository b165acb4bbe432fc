// Writes ProDOS volumes: the README's sample volume, or a copy of a host directory tree.

#include "tools/lib/ProDOSBuilder.h"
#include "tools/lib/ProDOSSample.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

void usage() {
    std::fprintf(stderr, "usage: mkprodos --sample OUT.po\n"
                         "       mkprodos [--name NAME] [--blocks N] [--dos-order] DIR OUT\n");
}

// A host name made into a ProDOS one: letters, digits and periods, a letter first, at most 15.
std::string prodosName(const std::string& host) {
    // Working byte by byte, this turns a character encoded in several bytes into several periods.
    // The X goes in front before the cut, so the limit still holds: "9-track-archive.txt" becomes
    // "9.track.archive.txt", then "X9.track.archiv".
    std::string out;
    for (char c : host) {
        unsigned char u = static_cast<unsigned char>(c);
        bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9');
        out += ok ? c : '.';
    }
    if (out.empty() || !((out[0] >= 'A' && out[0] <= 'Z') || (out[0] >= 'a' && out[0] <= 'z')))
        out = "X" + out;
    if (out.size() > 15)
        out.resize(15);
    return out;
}

void addTree(Tools::ProDOSBuilder& b, const fs::path& dir, const std::string& prefix) {
    // Directory iteration has no specified order, so sorting by file name makes the same tree add
    // its files in the same order on each run.
    std::vector<fs::directory_entry> entries(fs::directory_iterator(dir), {});
    std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) {
        return x.path().filename() < y.path().filename();
    });
    for (const auto& e : entries) {
        // The prefix is the path inside the volume, already converted and ending in a slash, or
        // empty at the root.
        std::string name = prefix + prodosName(e.path().filename().string());
        // A directory is added before its contents. Entries that are neither directories nor
        // regular files, such as sockets, are skipped.
        if (e.is_directory()) {
            b.addDirectory(name);
            addTree(b, e.path(), name + "/");
        } else if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
            Tools::ProDOSFile& f = b.addFile(name, std::move(data));
            // The test uses the host extension, so it still works when the 15-character cut
            // removed it from the volume name. It is case-sensitive: "A.TXT" keeps the default
            // type.
            if (e.path().extension() == ".txt")
                f.fileType = 0x04;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 3 && std::strcmp(argv[1], "--sample") == 0) {
            Tools::ProDOSBuilder b("Sample", 1600);
            Tools::addSampleFiles(b);
            b.write(argv[2]);
            return 0;
        }
        std::string name;
        unsigned blocks = 1600;
        bool dosOrder = false;
        int i = 1;
        // Options come first, and the loop stops at the first argument without a dash. An option
        // whose value is missing matches no branch and ends in the usage message.
        for (; i < argc && argv[i][0] == '-'; ++i) {
            if (std::strcmp(argv[i], "--name") == 0 && i + 1 < argc)
                name = argv[++i];
            else if (std::strcmp(argv[i], "--blocks") == 0 && i + 1 < argc)
                blocks = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
            else if (std::strcmp(argv[i], "--dos-order") == 0)
                dosOrder = true;
            else {
                usage();
                return 2;
            }
        }
        if (argc - i != 2) {
            usage();
            return 2;
        }
        fs::path dir = argv[i];
        if (name.empty()) {
            // A directory given as "." or with a trailing slash normalizes to a path with an empty
            // last component, so the parent path supplies the real name. A name given with --name
            // is passed on unconverted.
            fs::path full = fs::absolute(dir).lexically_normal();
            if (full.filename().empty())
                full = full.parent_path();
            name = prodosName(full.filename().string());
        }
        Tools::ProDOSBuilder b(name, blocks);
        addTree(b, dir, "");
        std::vector<uint8_t> image = b.build();
        if (dosOrder)
            image = Tools::ProDOSBuilder::DOSOrder(image);
        std::ofstream out(argv[i + 1], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()),
                  static_cast<std::streamsize>(image.size()));
        // A failed open or write only sets the stream's state and throws nothing, so it is tested
        // here.
        if (!out) {
            std::fprintf(stderr, "mkprodos: cannot write %s\n", argv[i + 1]);
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        // Filesystem errors and the builder's exceptions end here with status 1; bad arguments
        // return 2.
        std::fprintf(stderr, "mkprodos: %s\n", e.what());
        return 1;
    }
}
