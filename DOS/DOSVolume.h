#ifndef PELLIX_DOS_DOSVOLUME_H
#define PELLIX_DOS_DOSVOLUME_H

#include "DOS/Disk.h"
#include "FS/Volume.h"

#include <ctime>
#include <memory>
#include <mutex>
#include <string>

namespace Device {
class BlockDevice;
}

namespace DOS {

// A DOS 3.3 volume as one flat, read-only directory of its catalog's files.
//
// Each file reads by its type (see Disk::read); a text file is decoded whole when it is first
// opened and kept until the image changes (refresh). Node ids are the catalog places of the entries
// (track, sector and entry index: track << 8 | sector << 4 | entry on a 16-sector disk), so they
// stay the same from mount to mount. Every node carries the time it is given (the image file's),
// and is -r--r--r--, locked or not. Extended attributes: "dos.FileType" (the type letter),
// "dos.Locked"
// ("1", and only on a locked file), "prodos.FileType" and "prodos.AuxType" (the types ProDOS tools
// give the file; the aux type low byte first), and on text files "com.apple.TextEncoding" and
// "user.charset".
class DOSVolume : public FS::Volume {
public:
    static constexpr const char* kFileType = "dos.FileType";
    static constexpr const char* kLocked = "dos.Locked";
    static constexpr const char* kProDOSFileType = "prodos.FileType";
    static constexpr const char* kProDOSAuxType = "prodos.AuxType";
    static constexpr const char* kTextEncoding = "com.apple.TextEncoding";
    static constexpr const char* kCharset = "user.charset";

    // Opens the disk (see Disk::Open: throws when the device holds no DOS 3.3 volume). Every
    // node carries `imageTime`, or the modification time of the file `image` as it is at each
    // load (0 when it cannot be had).
    DOSVolume(std::shared_ptr<Device::BlockDevice> device, time_t imageTime);
    DOSVolume(std::shared_ptr<Device::BlockDevice> device, std::string image);
    ~DOSVolume() override;

    // The node id of a catalog entry.
    static FS::NodeId IdOf(const FileEntry& file);
    // The extended attributes of a file, as listed, and the value of one (nothing when the
    // file has none of that name).
    static std::vector<std::string> AttributeNames(const FileEntry& file);
    static std::optional<std::string> AttributeValue(const FileEntry& file, std::string_view name);
    // The figures of a statfs of the disk, counted in sectors: read-only, as this volume
    // serves it.
    static FS::VolumeStats StatsOf(const Disk& disk);

    // DOS 3.3 stores no volume name, only a number: "DOS 3.3 Volume 254" names the volume
    // (for the mount directory and the mount listing).
    std::string name() const override;
    FS::NodeInfo info(FS::NodeId id) override;
    std::shared_ptr<const FS::Directory> directory(FS::NodeId id) override;
    std::unique_ptr<FS::OpenFile> open(FS::NodeId id) override;
    std::vector<std::string> attributeNames(FS::NodeId id) override;
    std::optional<uint64_t> attribute(FS::NodeId id, std::string_view name,
                                      std::string* value) override;
    FS::VolumeStats stats() override;

    // Reads the disk afresh, for an image that changed under the volume; open files keep the
    // disk they were opened on. When the disk no longer opens (an image caught half written,
    // or no DOS disk any more), the failure is logged and every request answers EIO until a
    // later refresh finds a DOS disk again.
    void refresh() override;

    // The disk as last read, for callers that want the DOS side of it (damage, VTOC); null
    // while the last refresh found none.
    std::shared_ptr<const Disk> disk() const;

private:
    struct State;
    // The state requests are answered from; EIO while there is no disk.
    std::shared_ptr<const State> state() const;
    static std::shared_ptr<const State> Load(const std::shared_ptr<Device::BlockDevice>& device,
                                             const std::string& image, time_t time);
    // The file of a node id, or a POSIXException: ENOENT when there is none.
    static const FileEntry& fileOf(const State& state, FS::NodeId id, size_t* index = nullptr);

    std::shared_ptr<Device::BlockDevice> _device;
    std::string _image;
    mutable std::mutex _mutex;
    std::shared_ptr<const State> _state;
};

} // namespace DOS

#endif
