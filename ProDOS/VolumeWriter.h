#ifndef PELLIX_PRODOS_VOLUMEWRITER_H
#define PELLIX_PRODOS_VOLUMEWRITER_H

#include "ProDOS/Check.h"
#include "ProDOS/Directory.h"
#include "ProDOS/EntryRecord.h"
#include "ProDOS/Fork.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Device {
class BlockDevice;
}

namespace ProDOS {

class BlockStore;
class VolumeBitmap;

// What a new file or directory starts with. Dates default to now.
struct NewEntry {
    unsigned fileType = 0x00;
    unsigned auxType = 0;
    unsigned access = 0xE3;
    std::optional<time_t> created;
    std::optional<time_t> modified;
};

// The fields a metadata change sets; the others stay as they are.
struct Metadata {
    std::optional<unsigned> fileType;
    std::optional<unsigned> auxType;
    std::optional<unsigned> access;
    std::optional<time_t> created;
    std::optional<time_t> modified;
};

// One active entry, as the change operations see it.
struct EntryInfo {
    unsigned address = 0;   // block * 512 + offset of the entry: the entry's identity
    unsigned directory = 0; // key block of the directory that holds it
    std::string name;       // with the GS/OS case bits applied
    unsigned storageType = 0;
    bool isDirectory = false;
    unsigned keyPointer = 0; // for a directory, the key block that names it in calls
    unsigned fileType = 0, auxType = 0, access = 0;
    unsigned blocksUsed = 0;
    unsigned dataEof = 0;
    unsigned resourceEof = 0;
    unsigned resourceBlocks = 0; // the resource fork's own blocks, its key block included
    bool hasResourceFork = false;
    time_t created = 0, modified = 0; // 0: no date stored
};

// Whom a change of a file is for. A change through a name is bound by the file's lock; one
// through a handle opened for writing is not, the lock having been checked when it was opened
// (as on Linux, where a mode set later binds only the opens to come).
enum class Through { Name, Handle };

// The change side of the ProDOS engine over a read-write device: every call checks all it can
// before it changes anything, and leaves the volume sound whether it succeeds or fails.
// Directories are named by their key block (kVolumeDirectory for the volume directory),
// entries by their address. Errors are Pellix::POSIXException with the errno a POSIX caller
// expects: EINVAL or ENAMETOOLONG for a name, EEXIST, ENOENT, ENOTDIR, EISDIR, ENOTEMPTY,
// ENOSPC, EFBIG, ENOTSUP, EACCES and EPERM (a locked file, below), EROFS (a read-only device,
// or a volume the check finds unsound),
// EIO (damage met on the way, or a block the device refused; after that every change
// fails). Calls are serialised, so one writer may serve several threads.
//
// Locks as ProDOS means them: without its write bit a file refuses writes, truncates, new,
// changed or removed resource forks, Finder information, and changes of its types and dates
// (EACCES); without its rename bit a rename (EPERM); without its destroy bit its removal, and
// its replacement by a rename (EPERM). A change of the access bits themselves is always taken.
class VolumeWriter {
public:
    static constexpr unsigned kVolumeDirectory = 2;
    static constexpr unsigned kDataFork = 0;
    static constexpr unsigned kResourceFork = 1;
    // Detached files have addresses from here on: no entry's address comes near.
    static constexpr unsigned kDetached = 0x80000000u;

    // Runs the check first: a volume with problems is opened for reading only, and every
    // change fails with EROFS. Only what this engine's own order of writes leaves when a
    // process stops is put right first: a file count one high, a directory chain one block
    // longer than its entry says, a move half done (two entries of one file, the old one
    // carrying EntryRecord::kMovingAway, which goes); any other pair of entries sharing a
    // block is a problem. The room on the host disk for the volume's blocks is reserved (the
    // device's errno when there is none). EIO when block 2 holds no volume directory header.
    explicit VolumeWriter(std::shared_ptr<Device::BlockDevice> device);
    ~VolumeWriter();
    VolumeWriter(const VolumeWriter&) = delete;
    VolumeWriter& operator=(const VolumeWriter&) = delete;

    bool writable() const { return _writable; }
    // The check made when the volume was opened.
    const CheckReport& openingCheck() const { return _opening; }

    unsigned totalBlocks() const;
    unsigned freeBlocks();

    std::vector<EntryInfo> list(unsigned directory);
    std::optional<EntryInfo> lookup(unsigned directory, const std::string& name);
    EntryInfo stat(unsigned address);

    EntryInfo create(unsigned directory, const std::string& name, const NewEntry& attributes);
    EntryInfo mkdir(unsigned directory, const std::string& name, const NewEntry& attributes);
    size_t read(unsigned address, unsigned fork, uint64_t offset, void* buffer, size_t size);
    // All of it, returning `size`, or an error and nothing a reader could see as written: the
    // caller never has a part to report.
    size_t write(unsigned address, unsigned fork, uint64_t offset, const void* data, size_t size,
                 Through through = Through::Name);
    void truncate(unsigned address, unsigned fork, uint64_t size, Through through = Through::Name);
    void unlink(unsigned directory, const std::string& name);
    // As unlink, for a file still in use: the name goes at once, the file stays, detached,
    // under the returned address (read, write, truncate, stat, metadata and forks take it)
    // until release() frees its blocks. Its blocks stay marked used meanwhile, so a process
    // stopped before the release leaves them leaked, never owned twice. Whatever is still
    // detached is released when the writer goes.
    unsigned detach(unsigned directory, const std::string& name);
    void release(unsigned detached);
    void rmdir(unsigned directory, const std::string& name);
    // As POSIX rename: an existing target (a file, or an empty directory for a directory) is
    // replaced. Returns the entry under its new name (its address changes when it moves).
    // With `detached`, a file it replaces is detached (its address stored there, else 0)
    // instead of removed. The fields `changes` sets are part of the rename: the entry that
    // carries the new name carries them, so no stop between two writes can leave one without
    // the other, and values setMetadata refuses refuse the rename before anything is written.
    EntryInfo rename(unsigned fromDirectory, const std::string& from, unsigned toDirectory,
                     const std::string& to, unsigned* detached = nullptr,
                     const Metadata& changes = {});
    // Types and dates need the write bit before or after the change (a change that locks the
    // file may set them with it).
    void setMetadata(unsigned address, const Metadata& metadata, Through through = Through::Name);
    // Finder information (FInfo then FXInfo) of an extended file; ENOTSUP for others.
    std::array<uint8_t, 32> finderInfo(unsigned address);
    void setFinderInfo(unsigned address, const std::array<uint8_t, 32>& info,
                       Through through = Through::Name);
    void addResourceFork(unsigned address, Through through = Through::Name);
    void removeResourceFork(unsigned address, Through through = Through::Name);
    // Everything changed so far made durable.
    void sync();

    // For a checker: those of `blocks` that a check made now finds marked used but owned by
    // nothing are marked free; returns how many. Each is nobody's, so a stop between the bit
    // map's writes leaves the rest leaked, as before. EBUSY while a file is detached (its
    // blocks are owned by nothing on the volume, yet in use), EROFS for a volume the check
    // finds unsound.
    unsigned releaseLeakedBlocks(const std::vector<unsigned>& blocks);

private:
    struct Located;
    struct KeptFork;
    // Where an entry was last found, and what identifies the entry that was there.
    struct Location {
        unsigned directory = 0;
        Directory::Slot slot;
        unsigned nameLength = 0;
        std::array<char, 16> name{};
        unsigned keyPointer = 0;
        bool isDirectory = false;
        unsigned createdDate = 0, createdTime = 0;
    };

    void requireWritable() const;
    void finishChanges();
    void finishMove(unsigned address, unsigned other);
    Located locate(unsigned address);
    // Whether the entry read at a cached location is still the one that was found there.
    static bool sameEntry(const Location& location, const EntryRecord& entry);
    void remember(unsigned directory, const Directory::Item& item);
    void remember(const Directory& directory);
    // The entry `name` of `directory` through the names kept; nothing when they are not kept
    // or do not lead to it.
    std::optional<Directory::Item> lookupKept(unsigned directory, const std::string& name,
                                              bool& answered);
    // Called by every change that removes or moves entries of the directory, or frees its
    // blocks; forgetLocations() by those that do so in more than one.
    void forgetLocations(unsigned directory);
    void forgetLocations();
    // The checks and changes of setMetadata, on an entry not yet written.
    static void applyMetadata(EntryRecord& entry, const Metadata& metadata);
    // Where the entry is: its directory's block, or the record of a detached file.
    void storeEntry(Located& at, const EntryRecord& entry);
    EntryInfo info(unsigned directory, unsigned address, const EntryRecord& entry);
    // ENOSPC when no file can be detached any more (its addresses ran out): checked before
    // a change that detaches one writes anything.
    void requireDetachable() const;
    unsigned detachEntry(const EntryRecord& entry);
    // Makes room for one more entry in `directory`, growing it when it is full.
    void makeRoom(unsigned directory);
    void makeRoom(Directory& directory);
    void updateDirectoryEntry(const Directory& directory);
    std::vector<unsigned> fileBlocks(const EntryRecord& entry);
    // The file `name` of `dir` and its blocks, before it goes: ENOENT, EISDIR, or the error of
    // a fork that cannot be walked.
    std::pair<Directory::Item, std::vector<unsigned>> removable(Directory& dir,
                                                                const std::string& name);
    unsigned parentOf(unsigned directory);
    // The decoded fork of the entry at `address` whose record on the volume is `stored`: a
    // kept one when it still matches that record, else one read afresh (and kept).
    KeptFork& keptFork(unsigned address, unsigned fork, const ForkState& stored, unsigned reserve);
    void forget(const KeptFork& kept);
    // Called by every change that moves, frees or restructures a file other than through its
    // kept forks.
    void forgetForks();
    template <class Action>
    auto changeFork(unsigned address, unsigned fork, Through through, Action action);
    EntryInfo addEntry(unsigned directory, const std::string& name, const NewEntry& attributes,
                       bool isDirectory);

    std::mutex _lock;
    std::shared_ptr<Device::BlockDevice> _device;
    std::unique_ptr<BlockStore> _store;
    std::unique_ptr<VolumeBitmap> _bitmap;
    CheckReport _opening;
    // Forks decoded by recent reads and writes, most recently used last: a small write into a
    // large file then costs what it touches, not a walk of every index block.
    std::vector<std::unique_ptr<KeptFork>> _forks;
    // Files removed while in use, by their detached address: the entry as it would be on the
    // volume.
    std::map<unsigned, EntryRecord> _detached;
    // Where the entries found lately are, by address: a read, write or stat then reads the one
    // block that holds its entry instead of its whole directory.
    std::unordered_map<unsigned, Location> _locations;
    // The names of each directory walked since its last removal or move, as stored (upper
    // case), to their entries' addresses: every name the directory holds, so that a lookup
    // answers from here, a name that is not here included. Changes find names by their own walk.
    std::unordered_map<unsigned, std::unordered_map<std::string, unsigned>> _names;
    unsigned _nextDetached = kDetached;
    unsigned _total;
    bool _writable;
};

} // namespace ProDOS

#endif
