#ifndef PELLIX_DEVICE_WOZIMAGE_H
#define PELLIX_DEVICE_WOZIMAGE_H

#include "Device/NibbleDisk.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

class MappedFile;

namespace Device {

// A WOZ 1, 2 or 2.1 capture of a 5.25-inch disk: its CRC32 checked, every track's bit stream
// (or, for the FLUX tracks of 2.1, its flux timings) turned into one revolution of nibbles the
// way the disk controller reads them, and those decoded as a 16-sector disk.
class WozImage : public NibbleDisk {
public:
    // A whole track is a little over 50,000 bits; anything past this is no 5.25-inch track,
    // and would only make a hostile file cost memory.
    static constexpr uint64_t kMaxTrackBits = uint64_t{1} << 20;
    static constexpr unsigned kDefaultBitTiming = 32; // 4 microseconds in 125 ns ticks
    // Tracks are placed by 16-bit block numbers and block counts, so every one of them lies in
    // the first 64 MiB of the file; twice that leaves room for any other chunk a capture
    // carries. A larger file is no capture, and copying it in would only cost memory.
    static constexpr uint64_t kMaxFileLength = uint64_t{128} << 20;

    WozImage(const unsigned char* data, size_t length);
    ~WozImage() override;

    // The signature, "WOZ1" or "WOZ2" and the bytes FF 0A 0D 0A that catch a file mangled as
    // text.
    static bool Validate(MappedFile* file, const std::nothrow_t&);
    static bool Validate(MappedFile* file);
    static std::shared_ptr<BlockDevice> Open(MappedFile* file);

    unsigned version() const { return _version; }

    // The nibbles of one revolution of a track of bitCount bits (most significant bit first):
    // bits are shifted in until the high bit is set, as the controller's latch does, after a
    // first revolution that brings the latch into step with the stream.
    static std::vector<unsigned char> Nibbles(const unsigned char* bits, uint64_t bitCount);
    // The bit stream of flux timings: each byte is the 125 ns ticks since the last transition
    // (255: that many and more to come); a transition after n bit cells of bitTiming ticks is
    // n - 1 zeros and a one. Throws when the stream would be longer than kMaxTrackBits.
    static std::vector<unsigned char> FluxBits(const unsigned char* flux, size_t length,
                                               unsigned bitTiming, uint64_t* bitCount);

private:
    struct Parsed {
        std::vector<std::vector<unsigned char>> tracks;
        unsigned version;
    };
    explicit WozImage(Parsed&& parsed);
    static Parsed Parse(const unsigned char* data, size_t length);

    unsigned _version;
};

} // namespace Device

#endif
