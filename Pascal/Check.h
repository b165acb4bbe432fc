#ifndef PELLIX_PASCAL_CHECK_H
#define PELLIX_PASCAL_CHECK_H

#include <cstdio>
#include <string>
#include <vector>

namespace Device {
class BlockDevice;
}

namespace Pascal {

struct CheckReport {
    std::vector<std::string> problems;
    std::vector<std::string> warnings;
    unsigned totalBlocks = 0;
    unsigned freeBlocks = 0;
    unsigned files = 0;

    bool sound() const { return problems.empty(); }
};

// The consistency check of an Apple Pascal volume: the header (its run, name, size, file count
// against the directory's room), and every entry (name, kind, run inside the volume, after the
// directory and in ascending order without overlap, the bytes of its last block, its date), and
// no two names alike. It only reads, never throws for damage, and reads the directory alone.
class Check {
public:
    static CheckReport Run(Device::BlockDevice& device);
    // Opens the image read-only (container by name, then by contents), prints one line per
    // finding and a summary line to `out`; 0 for a sound volume, 1 otherwise (also when the
    // image cannot be opened).
    static int Image(const char* path, std::FILE* out);
};

} // namespace Pascal

#endif
