/*
 * Pairs a track number with a sector number, both stored unchecked as given.
 */
#ifndef PELLIX_DEVICE_TRACKSECTOR_H
#define PELLIX_DEVICE_TRACKSECTOR_H

namespace Device {

struct TrackSector {
    TrackSector(unsigned int t, unsigned int s) : track(t), sector(s) {}
    unsigned int track;
    unsigned int sector;
};

} // namespace Device

#endif
