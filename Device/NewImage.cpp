#include "Device/NewImage.h"

#include "Device/BlockDevice.h"
#include "Device/RawDevice.h"
#include "Device/UniversalDiskImage.h"
#include "Pellix/Exception.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Device {

namespace {

[[noreturn]] void fail(const std::string& message, int error) {
    throw Pellix::POSIXException(message, error);
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Takes the lock a daemon takes on the image it serves: refused while one serves it.
void lockOut(const File& file, const std::string& what) {
    if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0)
        return;
    if (errno == EWOULDBLOCK)
        fail(what + " is mounted; it is not written while it is", EBUSY);
    fail(what + " cannot be locked", errno);
}

} // namespace

NewImage::NewImage(const std::string& path, bool force) : _path(path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            fail("cannot be looked at", errno);
        return;
    }
    _exists = true;
    if (S_ISBLK(st.st_mode)) {
        if (!force)
            fail("is a block device; give --force to make a volume on it", EEXIST);
        // O_EXCL: the kernel refuses a device it has mounted, or one of whose partitions it has.
        _held.adopt(::open(path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC));
        if (!_held.isValid())
            fail(errno == EBUSY ? "is in use (mounted, or held by another program)"
                                : "cannot be opened",
                 errno);
        lockOut(_held, "the device");
        _blockDevice = true;
        const uint64_t blocks = RawDevice::devSize(_held.fd()) / kBlockSize;
        _deviceBlocks = static_cast<unsigned>(std::min<uint64_t>(blocks, 65536));
        return;
    }
    if (!S_ISREG(st.st_mode))
        fail("exists and is neither a file nor a block device", ENOTBLK);
    if (!force)
        fail("exists; give --force to replace it", EEXIST);
    _held.adopt(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!_held.isValid())
        fail("cannot be opened", errno);
    lockOut(_held, "the image");
}

NewImage::~NewImage() {
    if (!_temporary.empty() && !_committed)
        ::unlink(_temporary.c_str());
}

std::shared_ptr<BlockDevice> NewImage::create(unsigned blocks, unsigned type, bool dosOrder,
                                              const std::string& volumeName) {
    if (_created)
        fail("made already", EINVAL);
    _created = true;
    if (_blockDevice) {
        File shared(::dup(_held.fd()));
        if (!shared.isValid())
            fail("cannot be opened", errno);
        return std::make_shared<RawDevice>(shared, File::ReadWrite);
    }
    const size_t slash = _path.rfind('/');
    std::string pattern = directoryOf(_path) + "/." +
                          (slash == std::string::npos ? _path : _path.substr(slash + 1)) +
                          ".XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        fail("cannot be made in " + directoryOf(_path), errno);
    ::close(fd);
    _temporary = pattern;
    std::shared_ptr<BlockDevice> device;
    if (type == kImageType2IMG)
        device = UniversalDiskImage::Create(_temporary.c_str(), blocks,
                                            dosOrder ? UniversalDiskImage::kDOSOrder
                                                     : UniversalDiskImage::kProDOSOrder);
    else
        device = BlockDevice::Create(_temporary.c_str(), volumeName.c_str(), blocks, type);
    if (!device)
        fail("a container of that kind cannot be made", EINVAL);
    // mkstemp's mode is 0600; a new image is as readable as any new file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(_temporary.c_str(), 0666 & ~mask);
    return device;
}

void NewImage::commit() {
    if (_blockDevice) {
        if (::fsync(_held.fd()) != 0)
            fail("cannot be synced", errno);
        _committed = true;
        return;
    }
    if (_temporary.empty())
        fail("nothing made", EINVAL);
    File made(_temporary.c_str(), O_RDONLY | O_CLOEXEC, std::nothrow);
    if (!made.isValid() || ::fsync(made.fd()) != 0)
        fail("cannot be synced", errno);
    // Without --force, a file that appeared since the start is not replaced either.
    const unsigned flags = _exists ? 0 : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, _temporary.c_str(), AT_FDCWD, _path.c_str(), flags) != 0)
        fail(errno == EEXIST ? "exists; give --force to replace it" : "cannot be named", errno);
    _committed = true;
    File directory(directoryOf(_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, std::nothrow);
    if (directory.isValid())
        ::fsync(directory.fd());
}

unsigned NewImage::ContainerType(const std::string& name, bool& dosOrder) {
    dosOrder = false;
    if (::strcasecmp(name.c_str(), "2mg-do") == 0) {
        dosOrder = true;
        return kImageType2IMG;
    }
    // A hard-disk image is blocks in order; the library reads it by contents.
    if (::strcasecmp(name.c_str(), "hdv") == 0)
        return kImageTypeProDOSOrder;
    const unsigned type = BlockDevice::ImageType(("." + name).c_str(), 0);
    if (type == kImageType2IMG || type == kImageTypeDC42 || type == kImageTypeDavex ||
        type == kImageTypeProDOSOrder || type == kImageTypeDOSOrder)
        return type;
    return 0;
}

uint64_t NewImage::Blocks(const std::string& text) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits == 0 || digits > 10 || text.size() > digits + 1)
        return 0;
    const uint64_t n = std::strtoull(text.substr(0, digits).c_str(), nullptr, 10);
    uint64_t blocks = n;
    if (text.size() > digits) {
        const char unit = text[digits];
        if (unit == 'k' || unit == 'K')
            blocks = n * 1024 / kBlockSize;
        else if (unit == 'm' || unit == 'M')
            blocks = n * 1024 * 1024 / kBlockSize;
        else
            return 0;
    }
    return blocks > (uint64_t{1} << 23) ? 0 : blocks;
}

} // namespace Device
