#ifndef PELLIX_PASCAL_VOLUMEDIRECTORY_H
#define PELLIX_PASCAL_VOLUMEDIRECTORY_H

#include <cstdint>
#include <string>
#include <vector>

namespace Pascal {

// The directory of an Apple Pascal volume (from block 2: the volume header, then 26-byte file
// entries), and the one test of whether it is a directory the Pascal reader serves. The
// file-system probe of the core library asks the same question before a daemon is chosen, so
// the test lives in this header alone: the core does not link the Pascal library, and the two
// must never judge a disk apart.
class VolumeDirectory {
public:
    static constexpr unsigned kBlockSize = 512;
    static constexpr unsigned kFirstBlock = 2;
    static constexpr unsigned kEntrySize = 26;
    static constexpr unsigned kMaxVolumeNameLength = 7;

    // Why the reader refuses the directory whose first block is `header`, on a device of
    // `deviceBlocks` blocks whose further blocks `read(block, bytes)` gives (false for one it
    // cannot give); empty when it serves it. Only the blocks that hold entries are read.
    template <class ReadBlock>
    static std::string Problem(const uint8_t* header, uint64_t deviceBlocks, ReadBlock&& read) {
        const unsigned nameLength = header[6];
        const unsigned last = read16(header, 2);
        const unsigned volumeBlocks = read16(header, 14);
        const unsigned files = read16(header, 16);
        if (nameLength > kMaxVolumeNameLength)
            return "its volume name is " + std::to_string(nameLength) +
                   " characters long, more than 7";
        if (last < kFirstBlock)
            return "its directory ends at block " + std::to_string(last) + ", before block 2";
        if (last > deviceBlocks)
            return "its directory ends at block " + std::to_string(last) + ", past the " +
                   std::to_string(deviceBlocks) + " blocks of the image";
        // A region of one block or less still has block 2 to take entries from.
        const uint64_t regionBytes = uint64_t(last > 3 ? last - kFirstBlock : 1) * kBlockSize;
        const uint64_t usedBytes = (uint64_t(files) + 1) * kEntrySize;
        if (usedBytes > regionBytes)
            return "its directory lists " + std::to_string(files) + " files, more than its " +
                   std::to_string(regionBytes / kBlockSize) + " blocks hold";
        const unsigned count = static_cast<unsigned>((usedBytes + kBlockSize - 1) / kBlockSize);
        std::vector<uint8_t> entries(size_t(count) * kBlockSize);
        std::copy(header, header + kBlockSize, entries.begin());
        for (unsigned b = 1; b < count; ++b)
            if (!read(kFirstBlock + b, entries.data() + size_t(b) * kBlockSize))
                return "block " + std::to_string(kFirstBlock + b) +
                       " of its directory cannot be read";
        // Files lie in ascending order behind the directory, each inside the volume.
        unsigned end = last;
        for (unsigned i = 1; i <= files; ++i) {
            const uint8_t* e = entries.data() + size_t(i) * kEntrySize;
            const unsigned first = read16(e, 0), behind = read16(e, 2);
            if (first > behind || first >= volumeBlocks || behind > volumeBlocks || first < end)
                return "its file entry " + std::to_string(i) + " (blocks " + std::to_string(first) +
                       " to " + std::to_string(behind) +
                       ") lies outside the volume or before the entry ahead of it";
            end = behind;
        }
        return {};
    }

private:
    static unsigned read16(const uint8_t* p, unsigned at) { return p[at] | p[at + 1] << 8; }
};

} // namespace Pascal

#endif
