#include "Device/BlockDevice.h"

#include "Cache/ConcreteBlockCache.h"
#include "Device/DOSOrderDiskImage.h"
#include "Device/DavexDiskImage.h"
#include "Device/DiskCopy42Image.h"
#include "Device/FileSignature.h"
#include "Device/GzipImage.h"
#include "Device/NibbleImage.h"
#include "Device/ProDOSOrderDiskImage.h"
#include "Device/RawDevice.h"
#include "Device/SDKImage.h"
#include "Device/UniversalDiskImage.h"
#include "Device/WozImage.h"
#include "File/MappedFile.h"
#include "Pellix/Exception.h"
#include "Pellix/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>

namespace Device {

namespace {

// One row per container that lives in a mapped file. Adding a container is adding its row.
struct Container {
    unsigned type;
    // Null for containers that are never found by probing.
    bool (*probe)(MappedFile*, const std::nothrow_t&);
    // Exactly one of the two openers is set: most take over the mapping; some read through
    // it only while they open, and name the file in their messages.
    std::shared_ptr<BlockDevice> (*openMapped)(MappedFile*);
    std::shared_ptr<BlockDevice> (*openNamed)(MappedFile*, const char* path);
    // Null for containers that cannot be created.
    std::shared_ptr<BlockDevice> (*create)(const char* path, unsigned long blocks,
                                           const char* volumeName);
};

// In probing order: the first container whose probe accepts a file decides its type.
const Container kContainers[] = {
    // Containers with a header come first: a headerless test accepts nearly anything.
    {kImageType2IMG, UniversalDiskImage::Validate, UniversalDiskImage::Open, nullptr,
     [](const char* path, unsigned long blocks, const char*) {
         return UniversalDiskImage::Create(path, blocks);
     }},
    {kImageTypeDC42, DiskCopy42Image::Validate, DiskCopy42Image::Open, nullptr,
     [](const char* path, unsigned long blocks, const char* volumeName) {
         return DiskCopy42Image::Create(path, blocks, volumeName);
     }},
    {kImageTypeSDK, SDKImage::Validate, nullptr, SDKImage::Open, nullptr},
    // Opened by BlockDevice::Open itself, which knows the name the image inside goes by.
    {kImageTypeGzip, GzipImage::Validate, nullptr, nullptr, nullptr},
    // Decoded once, when opened, and never written, so neither can be created.
    {kImageTypeWOZ, WozImage::Validate, WozImage::Open, nullptr, nullptr},
    // Headerless, but a .nib's length is a whole number of blocks: it has to come before
    // ProDOS order, and its probe also looks for an address field.
    {kImageTypeNibble, NibbleImage::Validate, NibbleImage::Open, nullptr, nullptr},
    {kImageTypeProDOSOrder, ProDOSOrderDiskImage::Validate, ProDOSOrderDiskImage::Open, nullptr,
     [](const char* path, unsigned long blocks, const char*) {
         return ProDOSOrderDiskImage::Create(path, blocks);
     }},
    // The DOS-order test is the ProDOS-order test, so probing never reaches it: DOS order
    // has to be named by extension or option.
    {kImageTypeDOSOrder, DOSOrderDiskImage::Validate, DOSOrderDiskImage::Open, nullptr,
     [](const char* path, unsigned long blocks, const char*) {
         return DOSOrderDiskImage::Create(path, blocks);
     }},
    // Its header is easy to recognise, but Davex images are chosen by name only.
    {kImageTypeDavex, nullptr, DavexDiskImage::Open, nullptr,
     [](const char* path, unsigned long blocks, const char* volumeName) {
         return DavexDiskImage::Create(path, blocks, volumeName);
     }},
};

const Container* findContainer(unsigned type) {
    for (const Container& c : kContainers)
        if (c.type == type)
            return &c;
    return nullptr;
}

struct Extension {
    const char* name;
    unsigned type;
};

const Extension kExtensions[] = {
    {"2mg", kImageType2IMG},     {"2img", kImageType2IMG},      {"dc", kImageTypeDC42},
    {"dc42", kImageTypeDC42},    {"po", kImageTypeProDOSOrder}, {"dmg", kImageTypeProDOSOrder},
    {"dsk", kImageTypeDOSOrder}, {"do", kImageTypeDOSOrder},    {"dvx", kImageTypeDavex},
    {"davex", kImageTypeDavex},  {"sdk", kImageTypeSDK},        {"shk", kImageTypeSDK},
    {"nib", kImageTypeNibble},   {"nb2", kImageTypeNibble},     {"woz", kImageTypeWOZ},
    {"gz", kImageTypeGzip},
};

// What a file that is neither a regular file nor a block device is, for the message that
// refuses it; null for those two.
const char* FileKind(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG:
    case S_IFBLK:
        return nullptr;
    case S_IFDIR:
        return "a directory";
    case S_IFIFO:
        return "a FIFO (named pipe)";
    case S_IFSOCK:
        return "a socket";
    case S_IFCHR:
        return "a character device";
    default:
        return "not a regular file";
    }
}

void RefuseOddFile(mode_t mode) {
    const char* kind = FileKind(mode);
    if (kind && S_ISDIR(mode))
        throw Pellix::POSIXException(std::string("BlockDevice::Open: the image is ") + kind,
                                     EISDIR);
    if (kind)
        throw Pellix::POSIXException(std::string("BlockDevice::Open: the image is ") + kind +
                                         ", not a disk image file or a block device",
                                     ENODEV);
}

// The container to open a file as. A header no other file carries by chance decides over the
// type named (by the file's name or an option), unless the named container's own probe takes
// the file too: a DiskCopy 4.2 image named .dsk is no DOS-order image. The headerless
// containers' tests take nearly any file, so theirs does not count; and a probe is only asked
// when the two differ, since a probe may say more than yes or no (a checksum warning). With
// nothing named, probing decides.
unsigned ChooseType(MappedFile* file, unsigned named) {
    unsigned char head[256];
    const size_t length = std::min(file->length(), sizeof head);
    const unsigned signedType =
        file->read(0, head, length, std::nothrow)
            ? FileSignature::ContainerType(
                  FileSignature::Identify(head, length, file->length()).kind)
            : 0;
    if (named == 0)
        return signedType ? signedType : BlockDevice::ImageType(file, kImageTypeProDOSOrder);
    if (signedType == 0 || signedType == named)
        return named;
    const Container* container = findContainer(named);
    const bool headerless = named == kImageTypeProDOSOrder || named == kImageTypeDOSOrder;
    if (container && container->probe && !headerless && container->probe(file, std::nothrow))
        return named;
    return signedType;
}

// The image inside a gzip file, expanded into memory and opened as the container innerType
// names, else the one its name without ".gz" names, else the one probing finds; a header
// decides over either name, as it does outside.
std::shared_ptr<BlockDevice> OpenGzip(MappedFile* file, const char* path, unsigned innerType) {
    std::unique_ptr<MappedFile> image = GzipImage::Expand(file);
    if (innerType == 0)
        innerType = BlockDevice::ImageType(GzipImage::InnerName(path).c_str(), 0);
    innerType = ChooseType(image.get(), innerType);
    const Container* container = findContainer(innerType);
    if (!container)
        return {};
    if (innerType == kImageTypeGzip || GzipImage::Validate(image.get(), std::nothrow))
        throw Pellix::Exception("GzipImage::Open: a gzip file inside a gzip file is not opened");
    if (container->openNamed) {
        std::shared_ptr<BlockDevice> device = container->openNamed(image.get(), path);
        Pellix::Log::Error("Expanded gzip image (%zu bytes) into memory\n", image->length());
        return device;
    }
    if (!container->openMapped)
        throw Pellix::Exception("GzipImage::Open: this kind of image is not opened from inside "
                                "a gzip file");
    const size_t length = image->length();
    std::shared_ptr<BlockDevice> device = container->openMapped(image.get());
    Pellix::Log::Error("Expanded gzip image (%zu bytes) into memory\n", length);
    return device;
}

} // namespace

BlockDevice::~BlockDevice() = default;

std::shared_ptr<BlockCache> BlockDevice::createBlockCache() {
    // One buffer per sixteen blocks, never fewer than sixteen.
    unsigned size = blocks() / 16;
    return ConcreteBlockCache::Create(shared_from_this(), size < 16 ? 16 : size);
}

void BlockDevice::reserve(unsigned) {}

void BlockDevice::reserveAll() {}

bool BlockDevice::mapped() {
    return false;
}

const unsigned char* BlockDevice::blockData(unsigned) {
    return nullptr;
}

void BlockDevice::sync(unsigned) {
    sync();
}

void BlockDevice::zeroBlock(unsigned block) {
    static const unsigned char kZero[kBlockSize] = {};
    write(block, kZero);
}

unsigned BlockDevice::ImageType(const char* name, unsigned defaultType) {
    if (!name || !*name)
        return defaultType;
    if (const char* slash = std::strrchr(name, '/'))
        name = slash + 1;
    if (const char* dot = std::strrchr(name, '.'))
        name = dot + 1;
    if (!*name)
        return defaultType;
    for (const Extension& e : kExtensions)
        if (::strcasecmp(name, e.name) == 0)
            return e.type;
    return defaultType;
}

std::vector<std::string> BlockDevice::FormatNames() {
    std::vector<std::string> names;
    for (const Extension& e : kExtensions)
        names.push_back(e.name);
    return names;
}

unsigned BlockDevice::ImageType(MappedFile* file, unsigned defaultType) {
    for (const Container& c : kContainers)
        if (c.probe && c.probe(file, std::nothrow))
            return c.type;
    return defaultType;
}

std::shared_ptr<BlockDevice> BlockDevice::Open(const char* path, File::FileFlags flags,
                                               unsigned type) {
    struct stat st;
    if (::stat(path, &st) < 0)
        throw Pellix::POSIXException("BlockDevice::Open: stat error", errno);
    // Refused before any open, which could wait on a FIFO or fail on a socket with a reason
    // that does not say what the file is.
    RefuseOddFile(st.st_mode);
    // O_NONBLOCK: should the path have become a FIFO since, opening it for reading would wait
    // for a writer forever.
    File::EnsureStandardDescriptors();
    File file(path, (flags == File::ReadOnly ? O_RDONLY : O_RDWR) | O_NONBLOCK, std::nothrow);
    if (!file.isValid())
        throw Pellix::POSIXException("BlockDevice::Open: open", errno);
    if (::fstat(file.fd(), &st) < 0)
        throw Pellix::POSIXException("BlockDevice::Open: fstat", errno);
    // The file opened is the one that counts: the path may have been replaced meanwhile.
    RefuseOddFile(st.st_mode);
    // Reads from here on should wait for the disk as they always do.
    int fileFlags = ::fcntl(file.fd(), F_GETFL);
    if (fileFlags < 0 || ::fcntl(file.fd(), F_SETFL, fileFlags & ~O_NONBLOCK) < 0)
        throw Pellix::POSIXException("BlockDevice::Open: fcntl", errno);

    // Raw block devices are chosen by the kind of file, never by code.
    if (S_ISBLK(st.st_mode))
        return std::make_shared<RawDevice>(file, flags);

    MappedFile mapped(file, flags, 0);
    const unsigned named = type;
    type = ChooseType(&mapped, named);
    // A gzip file named for what it holds ("disk.po", "disk.2mg") opens as what its name says
    // inside.
    if (type == kImageTypeGzip)
        return OpenGzip(&mapped, path, named == kImageTypeGzip ? 0 : named);
    const Container* container = findContainer(type);
    if (!container)
        return {};
    if (container->openMapped)
        return container->openMapped(&mapped);
    // Read through the mapping that was opened and checked, never by the path again: the path
    // may name another file by now. The mapping is released when mapped goes.
    if (container->openNamed)
        return container->openNamed(&mapped, path);
    return {};
}

std::shared_ptr<BlockDevice> BlockDevice::Create(const char* path, const char* volumeName,
                                                 unsigned blocks, unsigned type) {
    if (type == 0)
        type = ImageType(path, kImageTypeProDOSOrder);
    std::string name = volumeName ? volumeName : filename(path);
    const Container* container = findContainer(type);
    if (!container || !container->create)
        return {};
    return container->create(path, blocks, name.c_str());
}

std::shared_ptr<BlockDevice> BlockDevice::OpenImage(const char* path, File::FileFlags flags) {
    std::shared_ptr<BlockDevice> device;
    try {
        device = Open(path, flags, ImageType(path, 0));
    } catch (const Pellix::Exception& e) {
        // No errno: the file is there, but the container its name or contents chose refused it.
        if (e.error() != 0)
            throw Pellix::POSIXException(
                std::string("cannot be opened (") + std::strerror(e.error()) + ")", e.error());
    }
    if (!device)
        throw Pellix::POSIXException("not a disk image of a kind pellix reads", EINVAL);
    return device;
}

std::string filename(const std::string& path) {
    size_t start = 0, dot = 0;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '/')
            start = dot = i + 1;
        else if (path[i] == '.')
            dot = i;
    }
    if (start == path.size())
        return "";
    if (dot == start)
        return path.substr(start);
    return path.substr(start, dot - start);
}

} // namespace Device
