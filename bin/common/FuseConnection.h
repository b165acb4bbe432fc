#ifndef PELLIX_BIN_COMMON_FUSECONNECTION_H
#define PELLIX_BIN_COMMON_FUSECONNECTION_H

// The one place that knows which libfuse the daemons are built on: libfuse 3 by default,
// libfuse 2.9 when the build asks for it. Everything else speaks through this class.
#if PELLIX_FUSE == 2
#define FUSE_USE_VERSION 26
#else
#define FUSE_USE_VERSION 314 // what libfuse 3.14 offers
#endif
#include <fuse_lowlevel.h>
#include <fuse_opt.h>

namespace Daemon {

// The mounted connection to the kernel and the session that serves it.
class FuseConnection {
public:
    // What the command line says, once the daemon's own options are taken out of it.
    struct CommandLine {
        char* mountPoint = nullptr; // malloc'd; null when none was given
        bool multithreaded = true;
        bool foreground = false;
    };
    // -1 when libfuse refused the arguments (it said why).
    static int ParseCommandLine(fuse_args* args, CommandLine& line);
    // The mount options a daemon passes to libfuse where the two versions differ: writes in
    // large requests, and a mount on a directory that holds something (which the daemon allowed
    // already).
    static void AddMountOptions(fuse_args* args, bool writable, bool nonempty);

    // Makes the session and mounts it on `mountPoint`; check mounted().
    FuseConnection(const char* mountPoint, fuse_args* args, const fuse_lowlevel_ops& operations,
                   void* userData);
    ~FuseConnection();
    FuseConnection(const FuseConnection&) = delete;
    FuseConnection& operator=(const FuseConnection&) = delete;

    bool mounted() const { return _session != nullptr; }
    fuse_session* session() const { return _session; }
    int fd() const;

    // The next request into `request`, whose memory is allocated on first use and kept for the
    // next (freeBuffer() gives it back): the request's size, 0 once unmounted, -errno.
    int receive(fuse_buf& request);
    static void freeBuffer(fuse_buf& request);
    void process(const fuse_buf& request);
    // libfuse's own loop of one thread; 0 when it ended well (unmounted, or by a signal).
    int loop();

    // Tells the kernel to forget a name, or a node's attributes and pages.
    int invalidateEntry(fuse_ino_t parent, const char* name, size_t length);
    int invalidateNode(fuse_ino_t node);

private:
    const char* _mountPoint;
    fuse_session* _session = nullptr;
#if PELLIX_FUSE == 2
    fuse_chan* _channel = nullptr;
#else
    fuse_lowlevel_ops _operations;
#endif
};

// rename: libfuse 3 passes the flags of renameat2, libfuse 2 none.
using RenameOperation = void (*)(fuse_req_t, fuse_ino_t, const char*, fuse_ino_t, const char*,
                                 unsigned flags);
template <RenameOperation Rename> constexpr auto renameOperation() {
#if PELLIX_FUSE == 2
    return [](fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
              const char* newName) { Rename(req, parent, name, newParent, newName, 0); };
#else
    return Rename;
#endif
}

} // namespace Daemon

#endif
