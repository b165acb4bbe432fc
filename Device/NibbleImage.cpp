#include "Device/NibbleImage.h"

#include "File/MappedFile.h"
#include "Pellix/Exception.h"

namespace Device {

NibbleImage::NibbleImage(const unsigned char* data, size_t length, const std::string& origin)
    : NibbleDisk(Split(data, length), origin), _trackLength(TrackLength(length)) {}

NibbleImage::~NibbleImage() = default;

unsigned NibbleImage::TrackLength(size_t length) {
    if (length == size_t{kTracks} * kNibTrackLength)
        return kNibTrackLength;
    if (length == size_t{kTracks} * kNb2TrackLength)
        return kNb2TrackLength;
    return 0;
}

std::vector<std::vector<unsigned char>> NibbleImage::Split(const unsigned char* data,
                                                           size_t length) {
    const unsigned trackLength = TrackLength(length);
    if (trackLength == 0)
        throw Pellix::Exception("NibbleImage::Validate: Invalid file format.");
    std::vector<std::vector<unsigned char>> tracks;
    for (unsigned t = 0; t < kTracks; ++t) {
        const unsigned char* start = data + size_t{t} * trackLength;
        tracks.emplace_back(start, start + trackLength);
    }
    return tracks;
}

bool NibbleImage::Validate(MappedFile* file, const std::nothrow_t&) {
    if (!file || !file->isValid() || TrackLength(file->length()) == 0)
        return false;
    const unsigned char* p = static_cast<const unsigned char*>(file->address());
    const size_t n = file->length();
    for (size_t i = 0; i + 2 < n; ++i)
        if (p[i] == 0xD5 && p[i + 1] == 0xAA && (p[i + 2] == 0x96 || p[i + 2] == 0xB5))
            return true;
    return false;
}

bool NibbleImage::Validate(MappedFile* file) {
    if (!file || !file->isValid() || TrackLength(file->length()) == 0)
        throw Pellix::Exception("NibbleImage::Validate: Invalid file format.");
    return true;
}

std::shared_ptr<BlockDevice> NibbleImage::Open(MappedFile* file) {
    Validate(file);
    return std::make_shared<NibbleImage>(static_cast<const unsigned char*>(file->address()),
                                         file->length(), "NibbleImage::Open");
}

} // namespace Device
