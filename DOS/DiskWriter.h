#ifndef PELLIX_DOS_DISKWRITER_H
#define PELLIX_DOS_DISKWRITER_H

#include "DOS/Disk.h"
#include "DOS/SectorAddress.h"
#include "DOS/SectorReader.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Device {
class BlockDevice;
}

namespace DOS {

// Where a catalog entry lies: the catalog sector and the entry's index in it (0 to 6). DOS
// never moves an entry, so this names a file for as long as it lives.
struct EntryPlace {
    SectorAddress catalog;
    unsigned index = 0;
    auto operator<=>(const EntryPlace&) const = default;
};

// The change engine of a DOS 3.3 volume: creates, removes and renames catalog entries, sets
// their type bytes and gives a file new raw contents (its data sectors, as the reader reads
// them), keeping the VTOC's free-sector bitmap, the track/sector lists and the catalog in step.
// Not thread-safe: the caller serialises every call.
//
// Every change checks everything before it writes anything: a refused change leaves the disk as
// it was. The order of the writes keeps the disk sound whenever the process stops, so that at
// worst sectors stay marked used that nothing owns (the check counts them as leaked, DOS steps
// over them):
//   1. the bitmap marks every sector the change takes as used, before anything points to it;
//   2. new data sectors, and changed ones the lists already name, are written;
//   3. a file that shrinks gets its first data sector (where a B, A or I file keeps its length)
//      before its lists lose sectors, one that grows after its lists have gained them, so that
//      the length a header gives never reaches past the lists;
//   4. new list sectors, not yet linked, then the lists the file already has (the link to the
//      first new one, or a cut chain, goes in with them);
//   5. the catalog entry (name, type, sector count, or the mark of a removed file);
//   6. the bitmap marks as free every sector that nothing points to any more.
// A sector is thus never marked free while an entry reaches it, nor reached by two files.
//
// Sectors are taken as DOS takes them: outward from the catalog's track 17, in the direction
// and from the track the VTOC last used, highest sector of a track first; track 0 never.
class DiskWriter {
public:
    // The disk on the device, read. Throws a POSIXException with EROFS, saying why, when it
    // cannot be changed: a read-only device, a device shorter than its VTOC, or a disk whose
    // check finds problems. Other failures to read it pass through.
    explicit DiskWriter(std::shared_ptr<Device::BlockDevice> device);

    // The disk as it is now; a new object after every change.
    std::shared_ptr<const Disk> disk() const { return _disk; }
    // The active entry at `place`, or a POSIXException with ENOENT.
    const FileEntry& file(EntryPlace place) const;
    // The active entry named `name` (as the reader shows names), or null.
    const FileEntry* find(std::string_view name) const;
    static EntryPlace PlaceOf(const FileEntry& file) {
        return {file.catalogSector(), file.entryIndex()};
    }

    // EINVAL or ENAMETOOLONG, saying why, for a name DOS cannot hold as it is: empty, longer
    // than 30, not starting with a letter, ending in a space (the catalog pads with spaces), or
    // holding a comma (DOS commands end a name there) or a byte outside 0x20 to 0x7E.
    static void ValidateName(std::string_view name);

    // A new entry of that type byte (lock bit included) with one empty track/sector list: EEXIST
    // for a name taken, ENOSPC for a full catalog or disk.
    EntryPlace create(std::string_view name, uint8_t typeByte);
    // The file's data sectors become `raw`, padded with zeros to a whole sector, and its type
    // byte `typeByte` when given. Sectors that hold the same bytes are not written; a hole
    // stays a hole while it is to hold only zeros (but for the last sector, which the file's
    // length needs). Refused with nothing written: ENOSPC when the disk has not the room, EINVAL
    // when the length a B, A or I file's header gives would reach past its data. A file that
    // leaves a kind with a header is a text file while its data changes, so that no stop
    // leaves it with a header its data does not hold.
    void setRaw(EntryPlace place, const std::vector<uint8_t>& raw,
                std::optional<uint8_t> typeByte = std::nullopt);
    // The entry is marked removed and its sectors freed.
    void remove(EntryPlace place);
    // EEXIST when another file has the name.
    void rename(EntryPlace place, std::string_view name);
    // EINVAL when the file's data does not hold the length the new type's header would give.
    void setTypeByte(EntryPlace place, uint8_t typeByte);
    // Whether the length in the header that a type byte gives raw data reaches no further
    // than the data, as the reader reads it.
    static bool HeaderFits(uint8_t typeByte, const std::vector<uint8_t>& raw);

    unsigned freeSectors() const { return _disk->freeSectors(); }
    // Catalog entries a create may take.
    unsigned freeEntries() const;
    // Everything written so far made durable.
    void sync();
    // Reads the disk afresh: after each change (or failed one), and when the image changed
    // under the engine.
    void reload();

private:
    void readSector(SectorAddress address, uint8_t* buffer) const;
    void writeSector(SectorAddress address, const uint8_t* buffer);
    // `count` free sectors in DOS's order, marked used in `vtoc` (the VTOC sector's bytes);
    // ENOSPC when there are not as many.
    std::vector<SectorAddress> allocate(uint8_t* vtoc, unsigned count) const;
    // Writes the catalog entry at `place` after `change` has edited its 35 bytes.
    template <class Change> void changeEntry(EntryPlace place, Change&& change);
    // Runs `writes`, then reads the disk afresh whether they all went through or not.
    template <class Writes> void writing(Writes&& writes);

    std::shared_ptr<Device::BlockDevice> _device;
    SectorOrder _order;
    unsigned _sectorsPerTrack;
    std::shared_ptr<const Disk> _disk;
    // Set by the first write the device refuses: the disk may then no longer be what the
    // engine thinks it is, so nothing more is written.
    bool _failed = false;
};

} // namespace DOS

#endif
