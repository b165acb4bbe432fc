#ifndef PELLIX_DEVICE_MEMORYIMAGE_H
#define PELLIX_DEVICE_MEMORYIMAGE_H

#include <cstdint>
#include <memory>
#include <string>

class MappedFile;

namespace Device {

// Where an image that exists only once expanded (a disk in a ShrinkIt archive, a gzip file) is
// put: memory of the daemon's own, which no file backs, so that nothing of it outlives the
// process however it ends. How much may be claimed is settled here, before anything is written.
class MemoryImage {
public:
    MemoryImage() = delete;

    // The largest disk an archive may hold: 65,536 blocks of 512 bytes (32 MiB). ProDOS and
    // Apple Pascal number blocks in 16 bits, so no volume either can read is larger: a ProDOS
    // volume has at most 65,535 blocks, and a whole 32 MiB device, as hard-disk images often
    // hold it, one more.
    static constexpr uint64_t kDiskLimit = 65536ull * 512;
    // The largest image a gzip file may expand to: 1 GiB, room for a partitioned card or
    // hard-disk image of many such disks (a MicroDrive card holds up to eight partitions of
    // 65,535 blocks, and a partition map more), never more than the memory available. The
    // expansion is written before its CRC can be checked, so a small damaged file costs this
    // much memory and time at most before it is refused.
    static constexpr uint64_t kGzipLimit = 1ull << 30;

    // What the system can still give without swapping (MemAvailable), never more than the
    // process's own address-space and data limits allow.
    static uint64_t AvailableMemory();

    // Refuses a claim above limit, or above the memory available, with a POSIXException whose
    // message names what claims how much and the bound it passes (EFBIG, ENOMEM).
    static void CheckClaim(const char* where, const char* what, uint64_t claimed, uint64_t limit);

    // Zeroed read-write memory of exactly size bytes, after CheckClaim.
    static std::unique_ptr<MappedFile> Allocate(const char* where, const char* what, uint64_t size,
                                                uint64_t limit);

    // "33554432 bytes (65536 blocks)", or without the blocks when size is not a whole number
    // of them.
    static std::string Describe(uint64_t size);
};

} // namespace Device

#endif
