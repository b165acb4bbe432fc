#ifndef PELLIX_DEVICE_BLOCKDEVICE_H
#define PELLIX_DEVICE_BLOCKDEVICE_H

#include "File/File.h"

#include <memory>
#include <string>
#include <vector>

class MappedFile;

namespace Device {

class BlockCache;

constexpr unsigned kBlockSize = 512;

// Four-character image-type codes; 0 means "find out by probing".
constexpr unsigned ImageTypeCode(const char (&s)[5]) {
    return (static_cast<unsigned>(static_cast<unsigned char>(s[0])) << 24) |
           (static_cast<unsigned>(static_cast<unsigned char>(s[1])) << 16) |
           (static_cast<unsigned>(static_cast<unsigned char>(s[2])) << 8) |
           static_cast<unsigned>(static_cast<unsigned char>(s[3]));
}
constexpr unsigned kImageType2IMG = ImageTypeCode("2IMG");
constexpr unsigned kImageTypeDC42 = ImageTypeCode("DC42");
constexpr unsigned kImageTypeDavex = ImageTypeCode("DVX_");
constexpr unsigned kImageTypeSDK = ImageTypeCode("SDK_");
constexpr unsigned kImageTypeProDOSOrder = ImageTypeCode("PO__");
constexpr unsigned kImageTypeDOSOrder = ImageTypeCode("DO__");
// .nib and .nb2 alike: the file's length tells them apart.
constexpr unsigned kImageTypeNibble = ImageTypeCode("NIB_");
constexpr unsigned kImageTypeWOZ = ImageTypeCode("WOZ_");
constexpr unsigned kImageTypeGzip = ImageTypeCode("GZ__");

// A numbered sequence of 512-byte blocks: the one view of a disk that both daemons have.
class BlockDevice : public std::enable_shared_from_this<BlockDevice> {
public:
    virtual ~BlockDevice();

    virtual std::shared_ptr<BlockCache> createBlockCache();
    virtual void read(unsigned block, void* buffer) = 0;
    virtual void write(unsigned block, const void* buffer) = 0;
    virtual unsigned blocks() = 0;
    virtual bool mapped();
    // The block's 512 bytes in memory, valid for the device's lifetime, when the device holds
    // them there as they are (a mapped image in block order); null otherwise, or past the end.
    // Lets a reader send them on without a copy, but only to the kernel (writev to a
    // descriptor): the memory is the image file's mapping, and once the file has shrunk a load
    // from it in this process raises SIGBUS, where the kernel's own copy fails with EFAULT.
    // Bytes this process looks at come through read().
    virtual const unsigned char* blockData(unsigned block);
    virtual bool readOnly() = 0;
    virtual void sync() = 0;
    virtual void sync(unsigned block);
    // Room on the host disk for writes to blocks [0, blocks): a store into a sparse image's
    // hole that finds the disk full would raise SIGBUS. A writable image reserves room for all
    // its blocks before its first write unless this asked for fewer first (a volume that spans
    // only part of its image). Throws the errno of the refusal; nothing for a device that needs
    // no room.
    virtual void reserve(unsigned blocks);
    // All the blocks' room, unless reserve() reserved some already: for a writer that does not
    // say what its volume spans, called when it opens, before anything watches the image.
    virtual void reserveAll();

    void zeroBlock(unsigned block);

    static unsigned ImageType(const char* name, unsigned defaultType);
    static unsigned ImageType(MappedFile* file, unsigned defaultType);
    // Every name ImageType(name) knows, as extensions and as --format values.
    static std::vector<std::string> FormatNames();

    static std::shared_ptr<BlockDevice> Open(const char* path, File::FileFlags flags,
                                             unsigned type);
    static std::shared_ptr<BlockDevice> Create(const char* path, const char* volumeName,
                                               unsigned blocks, unsigned type);
    // Open for the commands that name an image on their command line: the container by the
    // name, then by the contents. Never null: a POSIXException whose message a user can read,
    // "not a disk image of a kind pellix reads" (EINVAL) when no container takes the file, or
    // "cannot be opened (...)" with the system's answer.
    static std::shared_ptr<BlockDevice> OpenImage(const char* path, File::FileFlags flags);

protected:
    BlockDevice() = default;
};

// The last path component without its final extension.
std::string filename(const std::string& path);

} // namespace Device

#endif
