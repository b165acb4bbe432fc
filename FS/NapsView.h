#ifndef PELLIX_FS_NAPSVIEW_H
#define PELLIX_FS_NAPSVIEW_H

#include "FS/Volume.h"

#include <map>
#include <mutex>

namespace FS {

// A volume shown with its file types in the names, as the main Apple II archivers and disk tools
// keep them on host file systems: every file that has a ProDOS type is listed as NAME#ttaaaa
// (file type as two, aux type as four lower-case hex digits), a file with a resource fork also as
// NAME#ttaaaar, a second file that reads as the fork, directories without a suffix. In NAME, '/'
// and NUL (which no host name can hold) and '%' are written as %xx. Copying such a tree off the
// mount keeps every type and fork, whatever the host file system keeps of attributes.
class NapsView : public Volume {
public:
    explicit NapsView(std::unique_ptr<Volume> inner);

    std::string name() const override { return _inner->name(); }
    NodeInfo info(NodeId id) override;
    std::shared_ptr<const Directory> directory(NodeId id) override;
    std::unique_ptr<OpenFile> open(NodeId id) override;
    std::vector<std::string> attributeNames(NodeId id) override;
    std::optional<uint64_t> attribute(NodeId id, std::string_view name,
                                      std::string* value) override;
    VolumeStats stats() override { return _inner->stats(); }

    // NAME with the characters a host name cannot hold, and '%', written as %xx.
    static std::string Escaped(std::string_view name);

    static constexpr const char* kResourceFork = "prodos.ResourceFork";

private:
    // The node that reads as the resource fork of file `id` (ids of the inner volume stay below
    // this bit).
    static constexpr NodeId kForkBit = NodeId(1) << 62;

    std::unique_ptr<Volume> _inner;
    std::mutex _mutex;
    std::map<NodeId, std::shared_ptr<const Directory>> _directories;
};

} // namespace FS

#endif
