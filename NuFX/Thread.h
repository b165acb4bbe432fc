#ifndef PELLIX_NUFX_THREAD_H
#define PELLIX_NUFX_THREAD_H

#include <cstdint>

namespace NuFX {

// Thread classes, kinds and formats of the archive format.
constexpr uint16_t kClassMessage = 0x0000;
constexpr uint16_t kClassControl = 0x0001;
constexpr uint16_t kClassData = 0x0002;
constexpr uint16_t kClassFilename = 0x0003;

constexpr uint16_t kKindDataFork = 0x0000;
constexpr uint16_t kKindDiskImage = 0x0001;
constexpr uint16_t kKindResourceFork = 0x0002;
constexpr uint16_t kKindFilename = 0x0000;

enum ThreadFormat : uint16_t {
    kFormatUncompressed = 0,
    kFormatSqueeze = 1,
    kFormatLZW1 = 2,
    kFormatLZW2 = 3,
    kFormatLZC12 = 4,
    kFormatLZC16 = 5,
    kFormatDeflate = 6,
    kFormatBZip2 = 7,
};

// A thread's identity is its class and kind together.
constexpr uint32_t ThreadID(uint16_t threadClass, uint16_t kind) {
    return (static_cast<uint32_t>(threadClass) << 16) | kind;
}
constexpr uint32_t kThreadIDDiskImage = ThreadID(kClassData, kKindDiskImage);
constexpr uint32_t kThreadIDDataFork = ThreadID(kClassData, kKindDataFork);
constexpr uint32_t kThreadIDResourceFork = ThreadID(kClassData, kKindResourceFork);
constexpr uint32_t kThreadIDFilename = ThreadID(kClassFilename, kKindFilename);

// One decoded thread header, with where its data lies in the archive file.
struct Thread {
    uint32_t index = 0; // unique within the archive, never 0
    uint16_t threadClass = 0;
    uint16_t format = 0;
    uint16_t kind = 0;
    uint16_t crc = 0;
    uint32_t threadEOF = 0;
    uint32_t compressedEOF = 0;
    uint64_t offset = 0; // of the first data byte, from the start of the file

    uint32_t id() const { return ThreadID(threadClass, kind); }
};

} // namespace NuFX

#endif
