#ifndef PELLIX_BENCH_WORKLOAD_H
#define PELLIX_BENCH_WORKLOAD_H

#include <cstdint>
#include <string>
#include <vector>

namespace Bench {

// One volume the benchmark mounts, made three ways from the same list of entries: the disk
// image the daemon serves, the same files as a host directory tree (read from the page cache and
// packed for the peer), and a manifest of names and sizes for the do-nothing file system.
class Workload {
public:
    struct Entry {
        std::string path; // '/'-separated, relative to the volume's root
        bool directory = false;
        std::string bytes; // what a reader of the mount sees
        bool text = false; // stored as a text file (ProDOS type TXT, Pascal kind 3)
    };

    enum class Kind { ProDOS, Pascal };

    Workload(std::string name, Kind kind, unsigned blocks);

    const std::string& name() const { return _name; }
    const std::vector<Entry>& entries() const { return _entries; }
    uint64_t fileBytes() const;
    unsigned fileCount() const;

    Entry& add(const std::string& path, std::string bytes, bool text = false);
    void addDirectory(const std::string& path);

    // Writes the disk image (ProDOS order), the host tree under `tree` and the manifest.
    void writeImage(const std::string& path) const;
    void writeTree(const std::string& tree) const;
    void writeManifest(const std::string& path) const;

    // The three volumes of the benchmark. A `changed` volume is the same but for one file of the
    // widest directory, which has another name (Renamed()): the image put over the original
    // under a mount, to see how soon the mount shows it.
    static Workload LargeFiles();
    static Workload SmallFiles(bool changed = false);
    static Workload PascalFiles(bool changed = false);
    struct Rename {
        std::string before, after; // names in the directory's listing
    };
    static Rename Renamed(Kind kind);

private:
    std::string _name;
    Kind _kind;
    unsigned _blocks;
    std::vector<Entry> _entries;
};

} // namespace Bench

#endif
