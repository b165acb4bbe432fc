#ifndef PELLIX_DEVICE_NIBBLEADAPTOR_H
#define PELLIX_DEVICE_NIBBLEADAPTOR_H

#include "Device/Adaptor.h"
#include "Device/TrackSector.h"

#include <cstdint>
#include <utility>
#include <vector>

// The first position at or after start and below length whose byte is value, or -1. It does not
// wrap.
int64_t FindByte(const void* buffer, unsigned char value, unsigned int length, unsigned int start);

namespace Device {

// Blocks and sectors of a 16-sector, 6-and-2 encoded 5.25-inch disk, decoded from and encoded
// into a buffer of raw nibbles in place. The buffer belongs to the caller and must outlive the
// adaptor. One scan at construction finds where every sector's data nibbles start; the scan
// treats the whole buffer as one ring, so track numbers come only from the address fields.
class NibbleAdaptor : public Adaptor {
public:
    static constexpr unsigned kTracks = 35;
    static constexpr unsigned kSectors = 16;
    static constexpr uint32_t kMissing = 0xFFFFFFFF;
    static constexpr unsigned kDataNibbles = 343; // 86 auxiliary, 256 primary, one checksum

    NibbleAdaptor(void* address, unsigned int length);
    ~NibbleAdaptor() override;
    NibbleAdaptor(const NibbleAdaptor&) = delete;
    NibbleAdaptor& operator=(const NibbleAdaptor&) = delete;

    // A block is two sectors of track block / 8 in the ProDOS interleave: bytes 0-255 in the
    // first, 256-511 in the second.
    void readBlock(unsigned int block, void* buffer) override;
    void writeBlock(unsigned int block, const void* buffer) override;

    virtual void readTrackSector(TrackSector ts, void* buffer);
    virtual void writeTrackSector(TrackSector ts, const void* buffer);

    // Physical sector of half 0 or 1 of a block, inside track block / 8.
    static unsigned BlockSector(unsigned int block, unsigned int half);

    // The 343 data nibbles of a 256-byte sector, the checksum nibble last.
    static void EncodeData(const void* data, unsigned char nibbles[kDataNibbles]);
    // The 256 bytes of the data nibbles that begin at start on a ring of length nibbles (not
    // 0). False when the checksum nibble disagrees, the bytes being stored all the same; throws
    // on a byte that is no disk byte, leaving data as it was.
    static bool DecodeData(const unsigned char* ring, uint32_t length, uint32_t start, void* data);

    static unsigned char decode44(unsigned char a, unsigned char b);
    static std::pair<unsigned char, unsigned char> encode44(unsigned char v);
    static unsigned char encode62(unsigned char v);
    static unsigned char decode62(unsigned char b);

private:
    // The first data nibble of a sector; throws, naming the operation, when the track or sector
    // is out of range or the scan did not find the sector.
    uint32_t locate(TrackSector ts, const char* operation) const;
    // locate for a write, which also refuses a field whose nibbles would cover another's start.
    uint32_t writable(TrackSector ts) const;

    unsigned char* _address;
    uint32_t _length;
    std::vector<uint32_t> _index; // track * 16 + sector -> first data nibble, or kMissing
};

} // namespace Device

#endif
