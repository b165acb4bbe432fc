#include "Device/NibbleDisk.h"

#include "Device/NibbleAdaptor.h"
#include "File/File.h"
#include "Pellix/Exception.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace Device {

namespace {

// Where DOS 3.3 puts its sector s: the software skew of its RWTS.
constexpr unsigned kDOSToPhysical[16] = {0, 13, 11, 9, 7, 5, 3, 1, 14, 12, 10, 8, 6, 4, 2, 15};

// How far past an address field its data field may start. The formatter leaves a few sync
// bytes between the two; nibble copiers and captures stretch that a little, never to a
// whole sector.
constexpr unsigned kDataSearch = 64;

// The address field is its prologue, four 4-and-4 pairs, then its epilogue.
constexpr unsigned kAddressBody = 3 + 8;

unsigned TrackCount(size_t given) {
    if (given < NibbleDisk::kTracks)
        return NibbleDisk::kTracks;
    return given > NibbleDisk::kMaxTracks ? NibbleDisk::kMaxTracks : static_cast<unsigned>(given);
}

} // namespace

NibbleDisk::NibbleDisk(const std::vector<std::vector<unsigned char>>& tracks,
                       const std::string& origin)
    : _origin(origin), _tracks(TrackCount(tracks.size())),
      _data(size_t{_tracks} * kSectors * kSectorSize, 0),
      _states(size_t{_tracks} * kSectors, SectorState::Missing) {
    unsigned prologues[2] = {0, 0}; // 16-sector, 13-sector address prologues
    for (unsigned t = 0; t < tracks.size() && t < _tracks; ++t)
        decodeTrack(t, tracks[t], prologues);
    if (prologues[0] == 0) {
        // Not a damaged disk but one of a kind no reader here knows: EMEDIUMTYPE says so.
        if (prologues[1] > 0)
            throw Pellix::Exception(origin + ": a 13-sector disk (DOS 3.2, 5-and-3 encoding); only "
                                             "16-sector disks can be read.",
                                    EMEDIUMTYPE);
        throw Pellix::Exception(
            origin + ": no 16-sector address field found; not a 16-sector disk.", EMEDIUMTYPE);
    }
}

NibbleDisk::~NibbleDisk() = default;

void NibbleDisk::decodeTrack(unsigned track, const std::vector<unsigned char>& ring,
                             unsigned* prologues) {
    const uint64_t n = ring.size();
    if (n == 0)
        return;
    auto at = [&](uint64_t position) { return ring[position % n]; };
    // A ring shorter than a sector cannot hold one; scanning it is harmless, since every
    // position is taken modulo its length.
    for (uint64_t mark = 0; mark < n; ++mark) {
        if (ring[mark] != 0xD5 || at(mark + 1) != 0xAA)
            continue;
        const unsigned char kind = at(mark + 2);
        if (kind == 0xB5) {
            ++prologues[1];
            continue;
        }
        if (kind != 0x96)
            continue;
        ++prologues[0];
        const unsigned volume = NibbleAdaptor::decode44(at(mark + 3), at(mark + 4));
        const unsigned fieldTrack = NibbleAdaptor::decode44(at(mark + 5), at(mark + 6));
        const unsigned sector = NibbleAdaptor::decode44(at(mark + 7), at(mark + 8));
        const unsigned checksum = NibbleAdaptor::decode44(at(mark + 9), at(mark + 10));
        // Only the first two epilogue bytes count: the third is often written over.
        if ((volume ^ fieldTrack ^ sector ^ checksum) != 0 || at(mark + 11) != 0xDE ||
            at(mark + 12) != 0xAA)
            continue;
        // A field of another track (a track written off its place) says nothing of this one.
        if (fieldTrack != track || sector >= kSectors)
            continue;

        SectorState state = SectorState::NoDataField;
        unsigned char bytes[kSectorSize] = {};
        for (uint64_t p = mark + kAddressBody; p < mark + kAddressBody + kDataSearch; ++p) {
            if (at(p) != 0xD5 || at(p + 1) != 0xAA)
                continue;
            if (at(p + 2) == 0x96)
                break; // the next address field: this one has no data
            if (at(p + 2) != 0xAD)
                continue;
            try {
                state = NibbleAdaptor::DecodeData(ring.data(), static_cast<uint32_t>(n),
                                                  static_cast<uint32_t>((p + 3) % n), bytes)
                            ? SectorState::Good
                            : SectorState::BadChecksum;
            } catch (const Pellix::Exception&) {
                state = SectorState::InvalidByte;
            }
            break;
        }
        const unsigned index = track * kSectors + sector;
        if (state <= _states[index])
            continue; // a copy as good was already found
        _states[index] = state;
        if (state == SectorState::Good || state == SectorState::BadChecksum)
            std::memcpy(&_data[size_t{index} * kSectorSize], bytes, kSectorSize);
        if (state == SectorState::Good && !_volumeKnown) {
            _volume = volume;
            _volumeKnown = true;
        }
    }
}

void NibbleDisk::copySector(unsigned index, void* buffer, const char* operation) const {
    const SectorState s = _states[index];
    if (s != SectorState::Good)
        throw Pellix::POSIXException(std::string("NibbleDisk::") + operation + ": " +
                                         Describe({index / kSectors, index % kSectors, s}) + ".",
                                     EIO);
    std::memcpy(buffer, &_data[size_t{index} * kSectorSize], kSectorSize);
}

void NibbleDisk::read(unsigned block, void* buffer) {
    if (block >= blocks())
        throw Pellix::Exception("NibbleDisk::read: Invalid block.");
    // Both halves are checked before anything is copied, so a failed read leaves the buffer
    // as it was.
    unsigned index[2];
    for (unsigned half = 0; half < 2; ++half) {
        index[half] = (block / 8) * kSectors + NibbleAdaptor::BlockSector(block, half);
        if (_states[index[half]] != SectorState::Good) {
            unsigned char scratch[kSectorSize];
            copySector(index[half], scratch, "read");
        }
    }
    unsigned char* out = static_cast<unsigned char*>(buffer);
    for (unsigned half = 0; half < 2; ++half)
        copySector(index[half], out + half * kSectorSize, "read");
}

void NibbleDisk::write(unsigned, const void*) {
    throw Pellix::POSIXException("NibbleDisk::write: Nibble and WOZ images are read-only.", EROFS);
}

void NibbleDisk::readSector(TrackSector ts, void* buffer) const {
    if (ts.track >= _tracks || ts.sector >= kSectors)
        throw Pellix::POSIXException("NibbleDisk::readSector: Invalid track/sector.", EINVAL);
    copySector(ts.track * kSectors + PhysicalSector(ts.sector), buffer, "readSector");
}

void NibbleDisk::readPhysicalSector(TrackSector ts, void* buffer) const {
    if (ts.track >= _tracks || ts.sector >= kSectors)
        throw Pellix::POSIXException("NibbleDisk::readPhysicalSector: Invalid track/sector.",
                                     EINVAL);
    copySector(ts.track * kSectors + ts.sector, buffer, "readPhysicalSector");
}

NibbleDisk::SectorState NibbleDisk::state(TrackSector physical) const {
    if (physical.track >= _tracks || physical.sector >= kSectors)
        return SectorState::Missing;
    return _states[physical.track * kSectors + physical.sector];
}

std::vector<NibbleDisk::Problem> NibbleDisk::problems() const {
    std::vector<Problem> out;
    for (unsigned i = 0; i < _states.size(); ++i)
        if (_states[i] != SectorState::Good)
            out.push_back({i / kSectors, i % kSectors, _states[i]});
    return out;
}

unsigned NibbleDisk::sectorsFound() const {
    unsigned found = 0;
    for (SectorState s : _states)
        found += s == SectorState::Good;
    return found;
}

unsigned NibbleDisk::PhysicalSector(unsigned dosSector) {
    return kDOSToPhysical[dosSector % kSectors];
}

unsigned NibbleDisk::DOSSector(unsigned physicalSector) {
    for (unsigned s = 0; s < kSectors; ++s)
        if (kDOSToPhysical[s] == physicalSector % kSectors)
            return s;
    return 0; // not reached: the table is a permutation
}

unsigned NibbleDisk::BlockOf(TrackSector physical) {
    for (unsigned b = 0; b < 8; ++b)
        for (unsigned half = 0; half < 2; ++half)
            if (NibbleAdaptor::BlockSector(b, half) == physical.sector % kSectors)
                return physical.track * 8 + b;
    return physical.track * 8; // not reached: every sector is half of one block
}

const char* NibbleDisk::StateText(SectorState state) {
    switch (state) {
    case SectorState::Missing:
        return "missing";
    case SectorState::NoDataField:
        return "no data field";
    case SectorState::InvalidByte:
        return "invalid byte in the data field";
    case SectorState::BadChecksum:
        return "bad data checksum";
    case SectorState::Good:
        break;
    }
    return "good";
}

std::string NibbleDisk::Describe(const Problem& p) {
    return "track " + std::to_string(p.track) + " sector " + std::to_string(p.sector) +
           " (DOS 3.3 sector " + std::to_string(DOSSector(p.sector)) + ", block " +
           std::to_string(BlockOf(TrackSector(p.track, p.sector))) + "): " + StateText(p.state);
}

unsigned NibbleDisk::list(std::FILE* out) const {
    const std::vector<Problem> found = problems();
    for (const Problem& p : found)
        std::fprintf(out, "%s\n", Describe(p).c_str());
    return static_cast<unsigned>(found.size());
}

} // namespace Device
