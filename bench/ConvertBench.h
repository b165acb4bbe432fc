#ifndef PELLIX_BENCH_CONVERTBENCH_H
#define PELLIX_BENCH_CONVERTBENCH_H

#include "bench/Sampler.h"

#include <string>
#include <vector>

namespace Bench {

// The converted view (-o convert) beside the plain mount of the same disks: `grep -r` over
// every disk of the shared images that the daemons serve, and the first stat of every file of
// a disk of many BASIC programs, each on fresh mounts; the converted daemons' peak memory is
// printed beside the plain ones'.
class ConvertBench {
public:
    // `build` holds the daemons, `work` is for the made disk and the mount points, `testData`
    // the shared images (their disks are left out when it is empty).
    ConvertBench(Sampler& sampler, std::string build, std::string work, std::string testData);

    // Measures, the plain and the converted mounts in turn on every run.
    void run();

    // The ratios, as the other sections print theirs.
    static void printRatios(const Sampler& sampler);

private:
    struct Disk {
        std::string daemon;
        std::string image;
        std::vector<std::string> args;
    };

    // Mounts every disk (converted or not), runs `walk` over the mount points, unmounts; the
    // walk's seconds.
    double cycle(const std::vector<Disk>& disks, bool converted, const char* what,
                 double (*walk)(const std::vector<std::string>&));
    std::string mountPoint();

    Sampler& _sampler;
    std::string _build, _work, _testData;
    int _mounts = 0;
    long _peakKiB[2][2] = {}; // by measurement, plain or converted
};

} // namespace Bench

#endif
