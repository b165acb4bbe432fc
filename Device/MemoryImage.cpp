/*
 * Bounds how much memory an expanded image may claim, then reserves it. A claim is held first
 * against the caller's limit and then against what the system and the process limits allow, and
 * only one that passes both reaches the anonymous mapping. The errno tells these refusals apart:
 * EFBIG for the limit, ENOMEM for memory, EINVAL for an empty image. Nothing is remembered between
 * calls, so the memory figure is read afresh for each check.
 */
#include "Device/MemoryImage.h"

#include "File/MappedFile.h"
#include "Pellix/Exception.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/sysinfo.h>

namespace Device {

namespace {

// MemAvailable from /proc/meminfo, in bytes; 0 when it cannot be read.
uint64_t memAvailable() {
    FILE* f = std::fopen("/proc/meminfo", "re");
    if (!f)
        return 0;
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    // sscanf gives 1 only once the label matched and a number was read, so other lines are passed
    // over.
    while (!found && std::fgets(line, sizeof line, f))
        found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
    std::fclose(f);
    // The bound keeps kib * 1024 from wrapping. A result of 0 sends AvailableMemory to its
    // fallback.
    return found && kib < UINT64_MAX / 1024 ? kib * 1024 : 0;
}

// The soft limit; UINT64_MAX stands for none or unknown, so it can't lower the minimum taken by
// AvailableMemory.
uint64_t limitOf(int resource) {
    struct rlimit limit;
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    return limit.rlim_cur;
}

} // namespace

uint64_t MemoryImage::AvailableMemory() {
    uint64_t available = memAvailable();
    if (available == 0) {
        // Without /proc: free memory and buffers, which undercounts what could be reclaimed.
        struct sysinfo info;
        if (::sysinfo(&info) == 0) {
            uint64_t unit = info.mem_unit ? info.mem_unit : 1;
            available = (uint64_t(info.freeram) + info.bufferram) * unit;
        } else {
            // With no figure at all, only the process limits below still bound a claim.
            available = UINT64_MAX;
        }
    }
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        uint64_t limit = limitOf(resource);
        if (limit < available)
            available = limit;
    }
    return available;
}

std::string MemoryImage::Describe(uint64_t size) {
    std::string text = std::to_string(size) + " bytes";
    // 0 is a multiple of 512 too, but stays plain "0 bytes".
    if (size % 512 == 0 && size != 0)
        text += " (" + std::to_string(size / 512) + " blocks)";
    return text;
}

void MemoryImage::CheckClaim(const char* where, const char* what, uint64_t claimed,
                             uint64_t limit) {
    // Tested before memory, so an oversized claim gives EFBIG even when memory is short. A claim
    // equal to a bound passes.
    if (claimed > limit)
        throw Pellix::POSIXException(std::string(where) + ": " + what + " claims " +
                                         Describe(claimed) + ", more than the limit of " +
                                         Describe(limit),
                                     EFBIG);
    uint64_t available = AvailableMemory();
    if (claimed > available)
        throw Pellix::POSIXException(std::string(where) + ": " + what + " claims " +
                                         Describe(claimed) + ", more than the " +
                                         std::to_string(available) + " bytes of memory available",
                                     ENOMEM);
}

std::unique_ptr<MappedFile> MemoryImage::Allocate(const char* where, const char* what,
                                                  uint64_t size, uint64_t limit) {
    CheckClaim(where, what, size, limit);
    if (size == 0)
        throw Pellix::POSIXException(std::string(where) + ": " + what + " is empty", EINVAL);
    try {
        // Filled whole by the caller: all pages at once.
        return MappedFile::CreateAnonymous(static_cast<size_t>(size), true);
    } catch (const Pellix::Exception& e) {
        throw Pellix::POSIXException(std::string(where) + ": no memory for " + Describe(size) +
                                         " (" + what + ")",
                                     e.error());
    }
}

} // namespace Device
