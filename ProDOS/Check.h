#ifndef PELLIX_PRODOS_CHECK_H
#define PELLIX_PRODOS_CHECK_H

#include <cstdio>
#include <string>
#include <vector>

namespace Device {
class BlockDevice;
}

namespace ProDOS {

// One thing the check found. Problems are what can lose or corrupt data: a block owned twice,
// a pointer outside the volume, a chain that loops or does not link back, a used block marked
// free, a count the writer would trust that is wrong. Warnings name what ProDOS readers and
// the writer step over: what an interrupted change leaves behind (blocks marked used that
// nothing owns, a file count one above the active entries, a directory chain one block longer
// than its entry says, two entries of one file the engine marked as a move), and shapes real
// writers make (an end of file past what the storage type reaches, a sparse first data block,
// a subdirectory header that names it otherwise than its entry, and similar oddities).
struct Finding {
    enum class Severity { Problem, Warning };
    enum class Kind { Damage, LeakedBlock, CountAbove, ChainLonger, DuplicateEntry, Shape };

    Severity severity = Severity::Problem;
    Kind kind = Kind::Damage;
    std::string message;
    unsigned address = 0; // the entry concerned (block * 512 + offset), when there is one
    unsigned other = 0;   // the second entry of a duplicate pair
    unsigned block = 0;   // the key block of the directory a count or chain finding is about
    // A leak: `count` blocks from `block` on.
    unsigned count = 0;
};

struct CheckReport {
    std::vector<Finding> findings;
    unsigned totalBlocks = 0;
    unsigned freeBlocks = 0;   // as the bit map counts them
    unsigned leakedBlocks = 0; // marked used, owned by nothing
    unsigned files = 0;
    unsigned directories = 0;

    bool sound() const; // no problem (warnings allowed)
    unsigned count(Finding::Kind kind) const;
};

// The consistency check of a ProDOS volume: the volume header, every directory chain (links
// both ways, loops, header fields, parent pointers and entry numbers, file counts), every entry
// (storage type, name and case bits, key pointer, blocks_used against what the storage really
// uses, eof against what its storage level can reach, both forks of extended files), every
// block used once and marked used, and leaked blocks. It only reads, never throws for damage,
// and stays bounded whatever the image holds.
class Check {
public:
    static CheckReport Run(Device::BlockDevice& device);
    // Opens the image read-only (container by name, then by contents), prints one line per
    // finding and a summary line to `out`, and returns 0 for a sound volume, 1 otherwise
    // (also when the image cannot be opened). An image with a partition map is checked in its
    // ProDOS partitions: the 1-based `partition`, or every one when it is 0.
    static int Image(const char* path, std::FILE* out, unsigned partition = 0);
    // The lines Image prints for a report: one per finding, then the summary.
    static void Print(const char* path, const CheckReport& report, std::FILE* out);
};

} // namespace ProDOS

#endif
