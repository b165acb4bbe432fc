#include "Device/WozImage.h"

#include "Device/MemoryImage.h"
#include "Endian/Endian.h"
#include "File/MappedFile.h"
#include "Pellix/Exception.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <zlib.h>

namespace Device {

namespace {

constexpr size_t kHeaderLength = 12;
constexpr size_t kChunkHeader = 8;
constexpr size_t kInfoLength = 60;
constexpr size_t kMapLength = 160; // one entry per quarter track
constexpr unsigned char kNoTrack = 0xFF;
constexpr size_t kWoz1TrackLength = 6656;
constexpr size_t kWoz1BitsLength = 6646;
constexpr size_t kWoz1BitCountOffset = 6648;
constexpr size_t kWoz2EntryLength = 8;
constexpr size_t kWoz2Entries = 160;
constexpr size_t kWozBlock = 512;

constexpr unsigned kDiskType525 = 1;
constexpr unsigned kDiskType35 = 2;

[[noreturn]] void Refuse(const std::string& why, int error = 0) {
    if (error)
        throw Pellix::POSIXException("WozImage::Open: " + why, error);
    throw Pellix::Exception("WozImage::Open: " + why);
}

struct Chunk {
    const unsigned char* data = nullptr;
    size_t length = 0;
};

uint32_t Crc32(const unsigned char* data, size_t length) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (length > 0) {
        // zlib takes the length as a uInt, which can be narrower than size_t, so long data goes in
        // pieces of at most 1 GiB with crc carried between them.
        const uInt part = length > 0x40000000 ? 0x40000000 : static_cast<uInt>(length);
        crc = crc32(crc, data, part);
        data += part;
        length -= part;
    }
    return static_cast<uint32_t>(crc);
}

} // namespace

// Delegating through Parsed lets one parse supply both the tracks, which the base class needs
// first, and the version.
WozImage::WozImage(const unsigned char* data, size_t length) : WozImage(Parse(data, length)) {}

WozImage::WozImage(Parsed&& parsed)
    : NibbleDisk(parsed.tracks, "WozImage::Open"), _version(parsed.version) {}

WozImage::~WozImage() = default;

bool WozImage::Validate(MappedFile* file, const std::nothrow_t&) {
    unsigned char p[8];
    // A file that shrinks while it is probed is no WOZ image.
    if (!file || !file->isValid() || file->length() < kHeaderLength ||
        !file->read(0, p, sizeof p, std::nothrow))
        return false;
    // A transfer that strips the high bit or converts line ends alters these last four bytes, so a
    // file changed that way is not accepted.
    return (std::memcmp(p, "WOZ1", 4) == 0 || std::memcmp(p, "WOZ2", 4) == 0) &&
           std::memcmp(p + 4, "\xFF\x0A\x0D\x0A", 4) == 0;
}

bool WozImage::Validate(MappedFile* file) {
    if (!Validate(file, std::nothrow))
        throw Pellix::Exception("WozImage::Validate: Invalid file format.");
    return true;
}

std::shared_ptr<BlockDevice> WozImage::Open(MappedFile* file) {
    Validate(file);
    // The CRC covers the whole file, and the tracks are parsed from the bytes it was computed
    // over: one copy out of the mapping, after which nothing reads the mapping again. No
    // capture comes near the bound, so only a hostile file is refused for it.
    MemoryImage::CheckClaim("WozImage::Open", "the WOZ file", file->length(), kMaxFileLength);
    std::vector<unsigned char> bytes(file->length());
    try {
        file->read(0, bytes.data(), bytes.size());
    } catch (const Pellix::Exception& e) {
        throw Pellix::POSIXException(std::string("WozImage::Open: ") + e.what(),
                                     e.error() ? e.error() : EIO);
    }
    return std::make_shared<WozImage>(bytes.data(), bytes.size());
}

// Shifts bits into a latch until its high bit is set, which completes a byte. Zeros before a byte
// leave the latch at 0: 00 11010101 gives D5. The track is a ring, so the first pass only finds
// the byte alignment and the second emits, keeping a byte that spans the end and the start.
std::vector<unsigned char> WozImage::Nibbles(const unsigned char* bits, uint64_t bitCount) {
    std::vector<unsigned char> out;
    if (bitCount == 0)
        return out;
    // The second pass can start with up to 7 bits in the latch, hence the extra byte.
    out.reserve(static_cast<size_t>(bitCount / 8 + 1));
    unsigned latch = 0;
    for (unsigned pass = 0; pass < 2; ++pass)
        for (uint64_t i = 0; i < bitCount; ++i) {
            latch = (latch << 1) | ((bits[i >> 3] >> (7 - (i & 7))) & 1);
            if (latch & 0x80) {
                if (pass == 1)
                    out.push_back(static_cast<unsigned char>(latch));
                latch = 0;
            }
        }
    return out;
}

std::vector<unsigned char> WozImage::FluxBits(const unsigned char* flux, size_t length,
                                              unsigned bitTiming, uint64_t* bitCount) {
    if (bitTiming == 0)
        bitTiming = kDefaultBitTiming;
    std::vector<unsigned char> bits;
    uint64_t count = 0;
    uint64_t ticks = 0;
    auto push = [&](bool one) {
        if ((count & 7) == 0)
            bits.push_back(0);
        if (one)
            bits.back() |= static_cast<unsigned char>(0x80 >> (count & 7));
        ++count;
    };
    for (size_t i = 0; i < length; ++i) {
        ticks += flux[i];
        // 255 means that no transition has come yet: 255 then 1 is one gap of 256 ticks.
        if (flux[i] == 255)
            continue;
        // Rounded to the nearest cell; a transition closer than half a cell to the last is
        // noise, and its time goes to the next one.
        const uint64_t cells = (ticks + bitTiming / 2) / bitTiming;
        if (cells == 0)
            continue;
        // Tested before the pushes, so a long gap cannot grow bits past the limit.
        if (count + cells > kMaxTrackBits)
            Refuse("a FLUX track is longer than any disk track.");
        for (uint64_t c = 1; c < cells; ++c)
            push(false);
        // The transition is a 1 in the last cell of its gap: with 32 ticks a cell, 96 ticks give
        // (96 + 16) / 32 = 3 cells, bits 0 0 1.
        push(true);
        ticks = 0;
    }
    *bitCount = count;
    return bits;
}

WozImage::Parsed WozImage::Parse(const unsigned char* data, size_t length) {
    if (length < kHeaderLength || std::memcmp(data + 4, "\xFF\x0A\x0D\x0A", 4) != 0 ||
        (std::memcmp(data, "WOZ1", 4) != 0 && std::memcmp(data, "WOZ2", 4) != 0))
        throw Pellix::Exception("WozImage::Validate: Invalid file format.");
    Parsed parsed;
    parsed.version = data[3] == '1' ? 1 : 2;

    // A CRC of 0 is the format's way of saying none was computed.
    const uint32_t stored = LittleEndian::Read32(data, 8);
    if (stored != 0) {
        const uint32_t computed = Crc32(data + kHeaderLength, length - kHeaderLength);
        if (computed != stored) {
            char why[160];
            std::snprintf(why, sizeof why,
                          "CRC32 mismatch (the header says %08X, the contents give %08X): the "
                          "image is damaged.",
                          static_cast<unsigned>(stored), static_cast<unsigned>(computed));
            Refuse(why);
        }
    }

    Chunk info, tmap, trks, fluxMap;
    for (size_t at = kHeaderLength; length - at >= kChunkHeader;) {
        const std::string id(reinterpret_cast<const char*>(data + at), 4);
        const uint64_t size = LittleEndian::Read32(data + at + 4, 0);
        if (size > length - at - kChunkHeader)
            Refuse("chunk " + id + " runs past the end of the file.");
        Chunk chunk{data + at + kChunkHeader, static_cast<size_t>(size)};
        if (id == "INFO" && !info.data)
            info = chunk;
        else if (id == "TMAP" && !tmap.data)
            tmap = chunk;
        else if (id == "TRKS" && !trks.data)
            trks = chunk;
        else if (id == "FLUX" && !fluxMap.data)
            fluxMap = chunk;
        at += kChunkHeader + static_cast<size_t>(size);
    }
    if (!info.data || info.length < kInfoLength)
        Refuse("no INFO chunk.");
    if (!tmap.data || tmap.length < kMapLength)
        Refuse("no TMAP chunk.");
    if (!trks.data)
        Refuse("no TRKS chunk.");

    const unsigned infoVersion = info.data[0];
    const unsigned diskType = info.data[1];
    if (diskType == kDiskType35)
        // Not damage but a kind of disk no reader here knows: EMEDIUMTYPE says so.
        Refuse("a 3.5-inch disk; only 5.25-inch disks can be read.", EMEDIUMTYPE);
    if (diskType != kDiskType525)
        Refuse("unknown disk type " + std::to_string(diskType) + ".");
    const unsigned bitTiming = parsed.version == 2 && infoVersion >= 2 && info.data[39]
                                   ? info.data[39]
                                   : kDefaultBitTiming;
    const bool haveFlux =
        parsed.version == 2 && infoVersion >= 3 && fluxMap.data && fluxMap.length >= kMapLength;

    for (unsigned t = 0; t < kTracks; ++t) {
        const unsigned quarter = t * 4;
        const std::string which = "track " + std::to_string(t);
        unsigned index = tmap.data[quarter];
        bool flux = false;
        if (haveFlux && fluxMap.data[quarter] != kNoTrack) {
            index = fluxMap.data[quarter];
            flux = true;
        }
        if (index == kNoTrack) {
            parsed.tracks.emplace_back(); // not captured: every sector of it is missing
            continue;
        }

        const unsigned char* bits = nullptr;
        uint64_t bitCount = 0;
        if (parsed.version == 1) {
            if ((uint64_t{index} + 1) * kWoz1TrackLength > trks.length)
                Refuse(which + " lies outside the TRKS chunk.");
            bits = trks.data + size_t{index} * kWoz1TrackLength;
            bitCount = LittleEndian::Read16(bits, kWoz1BitCountOffset);
            if (bitCount > uint64_t{kWoz1BitsLength} * 8)
                Refuse(which + " has more bits than its record holds.");
        } else {
            if (index >= kWoz2Entries || trks.length < kWoz2Entries * kWoz2EntryLength)
                Refuse(which + " has no entry in the TRKS chunk.");
            const unsigned char* entry = trks.data + size_t{index} * kWoz2EntryLength;
            const uint64_t start = uint64_t{LittleEndian::Read16(entry, 0)} * kWozBlock;
            const uint64_t bytes = uint64_t{LittleEndian::Read16(entry, 2)} * kWozBlock;
            bitCount = LittleEndian::Read32(entry, 4);
            if (start > length || bytes > length - start)
                Refuse(which + " lies outside the file.");
            // For a FLUX track the count is of bytes of timings, not of bits.
            if ((flux ? bitCount : (bitCount + 7) / 8) > bytes)
                Refuse(which + " has more bits than its blocks hold.");
            bits = data + start;
        }

        if (flux) {
            uint64_t fluxBits = 0;
            std::vector<unsigned char> stream =
                FluxBits(bits, static_cast<size_t>(bitCount), bitTiming, &fluxBits);
            parsed.tracks.push_back(Nibbles(stream.data(), fluxBits));
            continue;
        }
        if (bitCount > kMaxTrackBits)
            Refuse(which + " is longer than any disk track.");
        parsed.tracks.push_back(Nibbles(bits, bitCount));
    }
    return parsed;
}

} // namespace Device
