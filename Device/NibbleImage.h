#ifndef PELLIX_DEVICE_NIBBLEIMAGE_H
#define PELLIX_DEVICE_NIBBLEIMAGE_H

#include "Device/NibbleDisk.h"

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

class MappedFile;

namespace Device {

// A headerless nibble file: 35 or 40 tracks of 6,656 nibbles (.nib) or of 6,384 (.nb2), each
// track read as one ring. The same layout is the data of a 2IMG image of format 2.
class NibbleImage : public NibbleDisk {
public:
    static constexpr unsigned kNibTrackLength = 6656;
    static constexpr unsigned kNb2TrackLength = 6384;

    // The `length` bytes at `offset` of file, a length TrackLength accepts, copied out of the
    // mapping a track at a time: EIO when the file no longer holds them.
    NibbleImage(const MappedFile& file, size_t offset, size_t length, const std::string& origin);
    ~NibbleImage() override;

    // The track length of a nibble file of `length` bytes, 0 for any other length.
    static unsigned TrackLength(size_t length);
    // How many tracks it holds, 0 for a length TrackLength does not accept.
    static unsigned TrackCount(size_t length);

    // Probing also wants an address prologue (16- or 13-sector) somewhere in the file, since
    // the .nib length is a whole number of blocks and would pass for a ProDOS-order image.
    static bool Validate(MappedFile* file, const std::nothrow_t&);
    // By name or option only the length counts; throws "Invalid file format." otherwise.
    static bool Validate(MappedFile* file);
    static std::shared_ptr<BlockDevice> Open(MappedFile* file);

    unsigned trackLength() const { return _trackLength; }

private:
    static std::vector<std::vector<unsigned char>> Split(const MappedFile& file, size_t offset,
                                                         size_t length, const std::string& origin);

    unsigned _trackLength;
};

} // namespace Device

#endif
