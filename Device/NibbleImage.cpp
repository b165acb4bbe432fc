/*
 * Turns a headerless nibble file into a decoded disk. The length alone fixes the track size and
 * count; Split cuts the mapped bytes into one ring per track, and the NibbleDisk base decodes
 * those rings during construction. Open checks the length first, while the probing Validate also
 * searches the contents.
 */
#include "Device/NibbleImage.h"

#include "File/MappedFile.h"
#include "Pellix/Exception.h"

#include <cerrno>
#include <string>

namespace Device {

// The base is built first, so Split has already thrown on an unknown length and _trackLength is
// never 0 in a finished object.
NibbleImage::NibbleImage(const MappedFile& file, size_t offset, size_t length,
                         const std::string& origin)
    : NibbleDisk(Split(file, offset, length, origin), origin), _trackLength(TrackLength(length)) {}

NibbleImage::~NibbleImage() = default;

unsigned NibbleImage::TrackLength(size_t length) {
    // The four accepted lengths are 232,960 and 223,440 for 35 tracks, 266,240 and 255,360 for 40;
    // all differ, so the order of the tests does not matter.
    for (size_t tracks : {size_t{kTracks}, size_t{kMaxTracks}}) {
        if (length == tracks * kNibTrackLength)
            return kNibTrackLength;
        if (length == tracks * kNb2TrackLength)
            return kNb2TrackLength;
    }
    return 0;
}

unsigned NibbleImage::TrackCount(size_t length) {
    const unsigned trackLength = TrackLength(length);
    return trackLength == 0 ? 0 : static_cast<unsigned>(length / trackLength);
}

std::vector<std::vector<unsigned char>> NibbleImage::Split(const MappedFile& file, size_t offset,
                                                           size_t length,
                                                           const std::string& origin) {
    const unsigned trackLength = TrackLength(length);
    if (trackLength == 0)
        throw Pellix::Exception("NibbleImage::Validate: Invalid file format.");
    // Each track is copied once into the ring it is decoded from: the mapping is read by no
    // other means.
    std::vector<std::vector<unsigned char>> tracks(TrackCount(length));
    for (size_t t = 0; t < tracks.size(); ++t) {
        tracks[t].resize(trackLength);
        try {
            file.read(offset + t * trackLength, tracks[t].data(), trackLength);
        } catch (const Pellix::Exception& e) {
            // Adds the track number to the message and keeps the original error code, with EIO
            // standing in when that code is 0.
            throw Pellix::POSIXException(origin + ": track " + std::to_string(t) + ": " + e.what(),
                                         e.error() ? e.error() : EIO);
        }
    }
    return tracks;
}

bool NibbleImage::Validate(MappedFile* file, const std::nothrow_t&) {
    if (!file || !file->isValid() || TrackLength(file->length()) == 0)
        return false;
    // At most 40 tracks: a copy of the whole file costs less than the decode that follows. A
    // file that shrinks meanwhile is no nibble file.
    std::vector<unsigned char> bytes(file->length());
    if (!file->read(0, bytes.data(), bytes.size(), std::nothrow))
        return false;
    // One prologue is enough; field checksums and sector numbers are left to decodeTrack.
    for (size_t i = 0; i + 2 < bytes.size(); ++i)
        if (bytes[i] == 0xD5 && bytes[i + 1] == 0xAA &&
            (bytes[i + 2] == 0x96 || bytes[i + 2] == 0xB5))
            return true;
    return false;
}

bool NibbleImage::Validate(MappedFile* file) {
    if (!file || !file->isValid() || TrackLength(file->length()) == 0)
        throw Pellix::Exception("NibbleImage::Validate: Invalid file format.");
    return true;
}

std::shared_ptr<BlockDevice> NibbleImage::Open(MappedFile* file) {
    // Throws on a null file, so the dereference below is reached only with a real one.
    Validate(file);
    return std::make_shared<NibbleImage>(*file, 0, file->length(), "NibbleImage::Open");
}

} // namespace Device
