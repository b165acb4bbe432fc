#ifndef PELLIX_FS_CONVERTVIEW_H
#define PELLIX_FS_CONVERTVIEW_H

#include "Convert/Converters.h"
#include "FS/Volume.h"

#include <list>
#include <map>
#include <memory>
#include <mutex>

namespace FS {

// A read-only volume shown with its files converted into what modern tools read: every file a
// converter takes (by its ProDOS types, a DOS file's as ProDOS tools give them, or an Apple
// Pascal text file) is listed under its name plus the converter's extension (HELLO.bas,
// PIC.png) and reads as the conversion; every other file and directory is shown as it is. Names
// that come out equal are told apart by the directory's rule (~2).
//
// A conversion is made when the file is first looked up, stat'ed or opened, so that its size is
// true, and kept in a cache of bounded size; refresh() drops the cache with the volume's own
// state. A file whose contents the conversion finds wrong reads as its raw bytes, under the same
// name, and carries the reason in "user.convert.error". Every converted file also carries
// "user.convert.original", the converter's description and the file's ProDOS types, and
// "user.mime_type" of the conversion; the volume's other attributes pass through, but for the
// charset and encoding ones, which describe the raw bytes.
class ConvertView : public Volume {
public:
    static constexpr const char* kOriginal = "user.convert.original";
    static constexpr const char* kError = "user.convert.error";
    static constexpr const char* kMimeType = "user.mime_type";
    // What the cache holds of converted bytes at most, by default.
    static constexpr uint64_t kCacheBytes = 64 << 20;
    // A file longer than this is not converted (its conversion would hold that much memory).
    static constexpr uint64_t kLargestConverted = 16 << 20;

    ConvertView(std::unique_ptr<Volume> inner, Convert::Converters::Settings settings,
                uint64_t cacheBytes = kCacheBytes);

    std::string name() const override { return _inner->name(); }
    NodeInfo info(NodeId id) override;
    std::shared_ptr<const Directory> directory(NodeId id) override;
    std::unique_ptr<OpenFile> open(NodeId id) override;
    std::vector<std::string> attributeNames(NodeId id) override;
    std::optional<uint64_t> attribute(NodeId id, std::string_view name,
                                      std::string* value) override;
    VolumeStats stats() override;
    void refresh() override;

    // The bytes the cache holds now (for the benchmark's report).
    uint64_t cachedBytes() const;

private:
    // A file's conversion as it came out: the bytes, or why there are none.
    struct Conversion {
        const Convert::Converter* converter = nullptr;
        std::string bytes;
        std::string error;
    };

    // The converter of the file `id`, by its types (those listed, or else its attributes') and
    // its length; null for none.
    const Convert::Converter* converterOf(NodeId id,
                                          std::optional<ListedTypes> types = std::nullopt);
    // The file's conversion, from the cache or made now; one without a converter when none
    // takes the file.
    std::shared_ptr<const Conversion> conversion(NodeId id);
    std::shared_ptr<const Conversion> convert(NodeId id, const Convert::Converter& converter);
    void keep(NodeId id, const std::shared_ptr<const Conversion>& made, uint64_t generation);

    const std::unique_ptr<Volume> _inner;
    const Convert::Converters _converters;
    const uint64_t _cacheBytes;

    mutable std::mutex _mutex; // everything below
    uint64_t _generation = 0;  // counts refreshes, so that nothing made before one is kept
    std::map<NodeId, std::shared_ptr<const Directory>> _directories;
    // The conversions made, most recently used first, and where each one is in that order.
    using Recent = std::list<std::pair<NodeId, std::shared_ptr<const Conversion>>>;
    Recent _recent;
    std::map<NodeId, Recent::iterator> _cached;
    uint64_t _cachedBytes = 0;
};

} // namespace FS

#endif
