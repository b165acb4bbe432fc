#ifndef PELLIX_BIN_COMMON_FUSELAYER_H
#define PELLIX_BIN_COMMON_FUSELAYER_H

#include "bin/common/FuseConnection.h"

#include "FS/Volume.h"
#include "bin/common/HandleTable.h"
#include "bin/common/ImageWatch.h"
#include "bin/common/KernelCache.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace Daemon {

// How a volume is presented, where daemons differ.
struct Presentation {
    bool dotEntries = false; // list "." and ".." before a directory's entries
    // How long the kernel may keep names, attributes and pages while the image has not changed
    // (seconds; 0: it keeps nothing and asks again every time).
    double timeout = 1.0;
};

// Serves any volume through the FUSE low-level interface: each operation fetches what the
// request names, asks the volume, and replies once; the one exception boundary turns what the
// volume throws into the errno reply. Requests may come from several threads at once.
class FuseLayer {
public:
    // `image` (an absolute path: a detached daemon works from "/") is watched for changes made
    // under the mount; nothing is watched when it is empty. A volume that can change stops
    // taking changes once another program changed its image: its state in memory (the free
    // blocks, the directories) is the image's no more, and a change made from it could
    // overwrite what the other program wrote.
    FuseLayer(FS::Volume& volume, Presentation presentation, const std::string& image);
    FuseLayer(const FuseLayer&) = delete;
    FuseLayer& operator=(const FuseLayer&) = delete;

    // The operations to hand libfuse, with this layer as the session's user data. A volume that
    // cannot change has no flush: answered ENOSYS once, the kernel stops asking on every close.
    static const fuse_lowlevel_ops& Operations(bool writable);

    // While the session runs: the kernel can then be told to drop what it keeps.
    void started(FuseConnection& connection) { _kernel.start(connection); }
    void stopping() noexcept { _kernel.stop(); }

    // Whether the last sync, at unmount, failed: what was written may not all be in the image.
    bool lostData() const { return _lostData.load(); }

private:
    struct OpenDirectory {
        std::shared_ptr<const FS::Directory> directory;
    };

    static FuseLayer& of(fuse_req_t req);
    // Looks whether the image changed (at once when `force`, else at most once per burst of
    // requests) and then drops what the volume and the kernel hold of it; true when it had.
    bool watch(bool force);
    // The look itself, with _watching held.
    bool look(bool force);
    // Runs `work`, one change of the volume: looks at the image first and refuses (EROFS) once
    // it was changed by another program; afterwards what the change did to the image is taken
    // for the daemon's own. Changes run one at a time.
    template <class Work> void change(Work&& work);
    double timeout() const { return _presentation.timeout; }
    // Whether what the kernel holds is recorded: only a watched image, whose change drops it
    // all, needs that (a writable mount is the image's only writer).
    bool remembers() const { return _watch && timeout() > 0; }

    static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
    static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
    static void releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
    static void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void statfs(fuse_req_t req, fuse_ino_t ino);
    static void listxattr(fuse_req_t req, fuse_ino_t ino, size_t size);
    static void getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size);

    static void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                       fuse_file_info* fi);
    static void mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev);
    static void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
    static void unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
    static void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
    static void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                       const char* newName, unsigned flags);
    static void link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName);
    static void symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name);
    static void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet,
                        fuse_file_info* fi);
    static void write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
                      fuse_file_info* fi);
    static void flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi);
    static void fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi);
    static void setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value,
                         size_t size, int flags);
    static void removexattr(fuse_req_t req, fuse_ino_t ino, const char* name);
    static void destroy(void* userdata);

    // The file a read or write names (EBADF when none, EINVAL for a negative offset).
    std::shared_ptr<FS::OpenFile> openFile(const fuse_file_info* fi, off_t offset);
    // The entry of a node the kernel may now hold, and the reply with it.
    fuse_entry_param entryOf(fuse_ino_t parent, const char* name, const FS::NodeInfo& node);
    void replyEntry(fuse_req_t req, fuse_ino_t parent, const char* name, const FS::NodeInfo& node);

    FS::Volume& _volume;
    Presentation _presentation;
    std::unique_ptr<ImageWatch> _watch;
    std::mutex _watching; // one look and refresh, or one change, at a time
    const std::string _image;
    std::atomic<bool> _frozen{false}; // the image changed under a volume that can change
    std::atomic<bool> _lostData{false};
    KernelCache _kernel;
    HandleTable<OpenDirectory> _directories;
    HandleTable<FS::OpenFile> _files;
};

// The attributes a stat shows for a node.
void fillStat(const FS::NodeInfo& info, struct stat* st);

} // namespace Daemon

#endif
