// pellix_collection: serves a directory tree of disk images through FUSE, read-only, each image
// a directory of its volume.

#include "Collection/CollectionVolume.h"
#include "bin/common/Program.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The value of `--NAME=N` when `arg` is that option: a whole number from 1 to `most`; exits saying
// so when it is not.
bool limitOption(const char* arg, const char* name, uint64_t most, uint64_t* value) {
    const size_t length = std::strlen(name);
    if (std::strncmp(arg, name, length) != 0 || arg[length] != '=')
        return false;
    const char* digits = arg + length + 1;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(digits, &end, 10);
    if (end == digits || *end != 0 || n == 0 || n > most || errno != 0 || digits[0] == '-') {
        std::fprintf(stderr, "pellix_collection: %s takes a whole number from 1 to %llu\n", name,
                     static_cast<unsigned long long>(most));
        std::exit(1);
    }
    *value = n;
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    Collection::VolumeCache::Limits limits;
    uint64_t volumes = limits.volumes;
    uint64_t mebibytes = limits.bytes >> 20;
    // The collection's own options are taken out before the common ones are read.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i)
        // Memory in bytes must not wrap: a small sum would close every volume at once.
        if (i == 0 || (!limitOption(argv[i], "--max-volumes", SIZE_MAX, &volumes) &&
                       !limitOption(argv[i], "--max-memory", UINT64_MAX >> 20, &mebibytes)))
            args.push_back(argv[i]);
    limits.volumes = static_cast<size_t>(volumes);
    limits.bytes = mebibytes << 20;
    args.push_back(nullptr);

    static const std::string volumesLine =
        "  --max-volumes=N   keep at most N volumes open (default " +
        std::to_string(Collection::VolumeCache::Limits{}.volumes) + ")";
    static const std::string memoryLine =
        "  --max-memory=MiB  close volumes once the open ones hold more (default " +
        std::to_string(Collection::VolumeCache::Limits{}.bytes >> 20) + ")";

    Daemon::Program program{};
    program.name = "pellix_collection";
    program.subtype = "pellix_collection";
    program.usageHeader = "pellix_collection @VERSION@\n\nusage:\n"
                          "pellix_collection [options] directory mountpoint\n";
    program.usageStream = stdout;
    program.tracesRequests = true;
    program.commandLineStatus = 1;
    program.openDirectory = [limits](const std::string& directory) {
        return std::make_unique<Collection::CollectionVolume>(directory, limits);
    };
    program.extraUsage = {volumesLine.c_str(), memoryLine.c_str()};
    return Daemon::run(static_cast<int>(args.size()) - 1, args.data(), program);
}
