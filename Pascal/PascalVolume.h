#ifndef PELLIX_PASCAL_PASCALVOLUME_H
#define PELLIX_PASCAL_PASCALVOLUME_H

#include "FS/Volume.h"
#include "Pascal/Date.h"

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Device {
class BlockDevice;
}

namespace Pascal {

class FileEntry;
class VolumeEntry;

// A Pascal volume as one flat, read-only directory: the root holds every file in directory
// order, each numbered by its inode (2, 3, ...); text files read as the plain text their pages
// decode to; the file kind, and for text files the text encoding, are extended attributes.
//
// The engine, its block cache and the text sizes it caches have no locks of their own, so every
// call into them holds one mutex. What never changes on a read-only volume (the listing, the
// nodes, their dates) is made once, here, and read without it. Text files are decoded when they
// are first asked for, not before: loading the volume already checks all a damaged volume is
// refused for, and a text file that cannot be decoded fails alone (EIO), when it is asked for.
class PascalVolume : public FS::Volume {
public:
    explicit PascalVolume(std::shared_ptr<VolumeEntry> volume);
    ~PascalVolume() override;

    std::string name() const override;
    FS::NodeInfo info(FS::NodeId id) override;
    std::shared_ptr<const FS::Directory> directory(FS::NodeId id) override;
    std::unique_ptr<FS::OpenFile> open(FS::NodeId id) override;
    std::vector<std::string> attributeNames(FS::NodeId id) override;
    std::optional<uint64_t> attribute(FS::NodeId id, std::string_view name,
                                      std::string* value) override;
    FS::VolumeStats stats() override;
    // Loads the volume again from its device; while it cannot be loaded, every request fails
    // with EIO.
    void refresh() override;

    // The attributes of a file of that kind, as every Pascal mount shows them.
    static std::vector<std::string> AttributeNames(unsigned kind);
    static std::optional<uint64_t> Attribute(unsigned kind, std::string_view name,
                                             std::string* value);
    // A file's date as a Unix time; a missing date is shown as the epoch.
    static time_t UnixTime(Date date);

    // The names of the attributes.
    static constexpr const char* kFileKindAttribute = "pascal.fileKind";
    static constexpr const char* kTextEncodingAttribute = "com.apple.TextEncoding";
    static constexpr const char* kCharsetAttribute = "user.charset";

private:
    struct Node {
        std::shared_ptr<FileEntry> file;
        unsigned kind = 0;
        unsigned blocks = 0;
        time_t modified = 0;
        // What a message about the file calls it: its listed name, or its entry's index.
        std::string label;
    };

    // What one loading of the volume gives: never changed once made, replaced whole by
    // refresh(), and kept alive by whoever still uses it.
    struct State {
        std::shared_ptr<VolumeEntry> volume;
        std::vector<Node> nodes;
        std::unordered_map<FS::NodeId, size_t> byId;
        std::shared_ptr<const FS::Directory> directory;
        time_t lastBoot = 0;
        // Why the volume could not be loaded again; empty when it was.
        std::string failure;
    };

    static std::shared_ptr<const State> Load(std::shared_ptr<VolumeEntry> volume);
    std::shared_ptr<const State> current() const;

    // The file `id` names; ENOENT when none does (the root is not a file).
    static const Node& node(const State& state, FS::NodeId id);
    // The file's size, decoding a text file the first time; a failure the engine reports is
    // passed on with the file's name (a POSIX error as it is).
    uint64_t sizeOf(const Node& file);

    std::shared_ptr<std::mutex> _lock;
    std::shared_ptr<Device::BlockDevice> _device;
    std::shared_ptr<const State> _state;
};

} // namespace Pascal

#endif
