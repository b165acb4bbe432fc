#ifndef PELLIX_DOS_DISK_H
#define PELLIX_DOS_DISK_H

#include "DOS/FileEntry.h"
#include "DOS/SectorAddress.h"
#include "DOS/SectorReader.h"
#include "DOS/VTOC.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Device {
class BlockDevice;
}

namespace DOS {

// A DOS 3.3 volume, read-only, over any block device. Opening reads the VTOC, the whole
// catalog and every file's track/sector lists; nothing changes afterwards, so every const
// call may run concurrently as far as the device's read allows.
//
// Damage does not stop the opening: a catalog or list chain that loops, or points past the
// disk or at the VTOC, ends where it goes wrong, what was read before is served, and the
// damage is described in damage().
class Disk {
public:
    // The volume on the device, or a Pellix::Exception, saying why, when it holds no VTOC
    // that VTOC::Find takes. The disk is read in the container's order or the other one (see
    // SectorOrder), whichever its catalog reads better in (decided from the catalog and the
    // first list of each file before the rest is read). Exceptions of the device while
    // reading the catalog pass through.
    static std::shared_ptr<Disk> Open(std::shared_ptr<Device::BlockDevice> device);
    // Whether the device holds a VTOC that Open takes (VTOC::Find, as the file-system probe
    // asks it); never throws. `problem`, if given, says why not.
    static bool Probe(const std::shared_ptr<Device::BlockDevice>& device,
                      std::string* problem = nullptr);

    const VTOC& vtoc() const { return _vtoc; }
    SectorOrder order() const { return _reader.order(); }
    // The volume's tracks, as the VTOC gives them. A device may hold fewer (an image cut
    // short): what lies past its end is on the volume but cannot be read, and reading it
    // fails as the device fails.
    unsigned tracks() const { return _tracks; }
    // Sectors the VTOC's bitmap marks free.
    unsigned freeSectors() const { return _vtoc.freeSectors(); }

    // The catalog sectors in chain order, and the active entries in catalog order.
    const std::vector<SectorAddress>& catalogSectors() const { return _catalog; }
    const std::vector<FileEntry>& files() const { return _files; }
    // One line per damaged structure found while opening.
    const std::vector<std::string>& damage() const { return _damage; }

    // Whether the sector lies on the volume.
    bool contains(SectorAddress address) const {
        return address.track < _tracks && address.sector < _reader.sectorsPerTrack();
    }
    unsigned sectorsPerTrack() const { return _reader.sectorsPerTrack(); }
    void readSector(SectorAddress address, uint8_t* buffer) const { _reader.read(address, buffer); }

    // Copies up to `length` bytes of what the file reads as (see FileEntry::size), from
    // `offset`; returns how many, 0 at or past the end. Exceptions of the device pass through.
    size_t read(const FileEntry& file, void* buffer, size_t length, uint64_t offset) const;
    // Every data sector, a hole as zeros: rawSize() bytes.
    std::vector<uint8_t> readRaw(const FileEntry& file) const;

    // Reads the catalog and maps every file through `reader`, as `vtoc` describes the volume
    // (Open finds both).
    Disk(SectorReader reader, const VTOC& vtoc);

private:
    // The catalog chain from the VTOC's pointer and its active entries; each damage found
    // goes to `damage` when given.
    static void ReadCatalog(const SectorReader& reader, const VTOC& vtoc,
                            std::vector<SectorAddress>& catalog, std::vector<FileEntry>& files,
                            std::vector<std::string>* damage);
    // How well the disk reads through `reader`: catalog sectors the chain reaches, and entries
    // whose first list looks like one.
    static unsigned Score(const SectorReader& reader, const VTOC& vtoc);
    void mapFile(FileEntry& file);
    void mapLists(FileEntry& file);
    void measure(FileEntry& file);
    // The length a B, A or I header gives, cut to the data that follows it.
    uint64_t header(FileEntry& file, unsigned length, uint64_t available);
    void note(std::string line) { _damage.push_back(std::move(line)); }

    SectorReader _reader;
    VTOC _vtoc;
    unsigned _tracks;
    std::vector<SectorAddress> _catalog;
    std::vector<FileEntry> _files;
    std::vector<std::string> _damage;
    // List sectors every file together may still walk: a sound disk has fewer list sectors
    // than sectors, and a damaged one that shares its lists among many files must not make
    // the opening read or keep more than that.
    unsigned _listBudget;
};

} // namespace DOS

#endif
