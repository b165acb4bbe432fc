#ifndef PELLIX_BENCH_WRITEBENCH_H
#define PELLIX_BENCH_WRITEBENCH_H

#include "bench/Sampler.h"

#include <string>
#include <vector>

namespace Bench {

// Copies into a writable pellix mount of a blank 32 MiB ProDOS volume, beside the same copies
// onto a tmpfs and into the writable do-nothing FUSE file system (the ceiling: what FUSE itself
// costs on this host): one file of the largest size ProDOS holds with cp, a tree of small files
// with cp -r, and the same large file written 4 KiB at a time with dd. The time of each FUSE
// system runs to the end of its unmount (the daemon has ended, so everything is on the image);
// the copy alone is kept beside it. Every copy into pellix is checked afterwards: the volume
// check passes and a read-only mount shows the same bytes. pellix_pascal -w takes the same
// measure on an 800 KiB Pascal volume: the small files a Pascal directory holds with cp -r, the
// largest file the volume holds with cp, and a copy that must compact a fragmented volume first.
class WriteBench {
public:
    // `pellix` and `nullfs` are the daemons' paths (`pellix` empty when it is not built), `work`
    // a directory for the images and mount points, `smallTree` the host tree of small files.
    WriteBench(Sampler& sampler, std::string pellix, std::string nullfs, std::string work,
               std::string smallTree, std::string pascal = "");

    // Measures, each system in turn on every run.
    void run();

    // The table of ratios of the write figures, as the other sections print theirs.
    static void printRatios(const Sampler& sampler);

private:
    enum class Target { Tmpfs, Ceiling, Ours };
    enum class Copy { Large, Tree, SmallWrites, PascalLarge, PascalTree, PascalCompact };

    // One copy into a fresh target, measured and checked; its figures are kept when `keep`.
    void cycle(Copy copy, Target target, bool keep);
    std::vector<std::string> command(Copy copy, const std::string& into) const;
    std::string mountPoint();
    void verify(Copy copy, const std::string& image);
    static bool pascal(Copy copy) { return copy >= Copy::PascalLarge; }
    // The Pascal inputs: the host files and the volumes they are copied into.
    void preparePascal();

    Sampler& _sampler;
    std::string _pellix, _nullfs, _work, _smallTree, _pascal;
    std::string _large, _blank, _image, _tmpfs, _emptyManifest;
    std::string _pascalLarge, _pascalTree, _pascalBlank, _pascalFragmented, _pascalFill;
    unsigned _treeFiles = 0;
    int _mounts = 0;
    long _peakKiB[6] = {}; // the daemon's, by copy
};

} // namespace Bench

#endif
