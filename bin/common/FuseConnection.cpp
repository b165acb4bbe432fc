#include "bin/common/FuseConnection.h"

#include <cerrno>
#include <cstdlib>

namespace Daemon {

#if PELLIX_FUSE == 2

int FuseConnection::ParseCommandLine(fuse_args* args, CommandLine& line) {
    int multithreaded = 0, foreground = 0;
    if (fuse_parse_cmdline(args, &line.mountPoint, &multithreaded, &foreground) == -1)
        return -1;
    line.multithreaded = multithreaded != 0;
    line.foreground = foreground != 0;
    return 0;
}

void FuseConnection::AddMountOptions(fuse_args* args, bool writable, bool nonempty) {
    // Writes of up to 128 KiB in one request instead of page by page.
    if (writable)
        fuse_opt_add_arg(args, "-obig_writes");
    if (nonempty)
        fuse_opt_add_arg(args, "-ononempty");
}

FuseConnection::FuseConnection(const char* mountPoint, fuse_args* args,
                               const fuse_lowlevel_ops& operations, void* userData)
    : _mountPoint(mountPoint) {
    _channel = fuse_mount(mountPoint, args);
    if (!_channel)
        return;
    _session = fuse_lowlevel_new(args, &operations, sizeof operations, userData);
    if (_session)
        fuse_session_add_chan(_session, _channel);
}

FuseConnection::~FuseConnection() {
    if (_session) {
        fuse_session_remove_chan(_channel);
        fuse_session_destroy(_session);
    }
    if (_channel)
        fuse_unmount(_mountPoint, _channel);
}

int FuseConnection::fd() const {
    return fuse_chan_fd(_channel);
}

int FuseConnection::receive(fuse_buf& request) {
    const size_t size = fuse_chan_bufsize(_channel);
    if (!request.mem) {
        request.mem = std::malloc(size);
        if (!request.mem)
            return -ENOMEM;
    }
    request.size = size;
    request.flags = static_cast<fuse_buf_flags>(0);
    fuse_chan* channel = _channel;
    return fuse_session_receive_buf(_session, &request, &channel);
}

void FuseConnection::process(const fuse_buf& request) {
    fuse_session_process_buf(_session, &request, _channel);
}

int FuseConnection::loop() {
    return fuse_session_loop(_session);
}

int FuseConnection::invalidateEntry(fuse_ino_t parent, const char* name, size_t length) {
    return fuse_lowlevel_notify_inval_entry(_channel, parent, name, length);
}

int FuseConnection::invalidateNode(fuse_ino_t node) {
    return fuse_lowlevel_notify_inval_inode(_channel, node, 0, 0);
}

#else

namespace {

// libfuse 3 asks the kernel for more than libfuse 2 did; what would change what users see, or
// what the layer must answer, is left as it was: an open with O_TRUNC still comes as a size
// change, pages stay until the daemon drops them, a write does not clear set-ID bits behind the
// volume's back, directory operations stay one at a time per directory.
void keepBehaviour(void*, fuse_conn_info* conn) {
    conn->want &= ~(FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_AUTO_INVAL_DATA | FUSE_CAP_HANDLE_KILLPRIV |
                    FUSE_CAP_ASYNC_DIO | FUSE_CAP_IOCTL_DIR | FUSE_CAP_PARALLEL_DIROPS);
}

} // namespace

int FuseConnection::ParseCommandLine(fuse_args* args, CommandLine& line) {
    fuse_cmdline_opts opts{};
    if (fuse_parse_cmdline(args, &opts) != 0)
        return -1;
    line.mountPoint = opts.mountpoint;
    line.multithreaded = !opts.singlethread;
    line.foreground = opts.foreground != 0;
    return 0;
}

// Writes come in large requests and a non-empty directory is mounted on without being asked.
void FuseConnection::AddMountOptions(fuse_args*, bool, bool) {}

FuseConnection::FuseConnection(const char* mountPoint, fuse_args* args,
                               const fuse_lowlevel_ops& operations, void* userData)
    : _mountPoint(mountPoint), _operations(operations) {
    if (!_operations.init)
        _operations.init = keepBehaviour;
    _session = fuse_session_new(args, &_operations, sizeof _operations, userData);
    if (_session && fuse_session_mount(_session, mountPoint) != 0) {
        fuse_session_destroy(_session);
        _session = nullptr;
    }
}

FuseConnection::~FuseConnection() {
    if (_session) {
        fuse_session_unmount(_session);
        fuse_session_destroy(_session);
    }
}

int FuseConnection::fd() const {
    return fuse_session_fd(_session);
}

int FuseConnection::receive(fuse_buf& request) {
    // libfuse allocates the buffer at the size it reads into.
    request.flags = static_cast<fuse_buf_flags>(0);
    return fuse_session_receive_buf(_session, &request);
}

void FuseConnection::process(const fuse_buf& request) {
    fuse_session_process_buf(_session, &request);
}

int FuseConnection::loop() {
    // A signal that ended the loop is reported as its number: an end like the unmount's.
    const int result = fuse_session_loop(_session);
    return result > 0 ? 0 : result;
}

int FuseConnection::invalidateEntry(fuse_ino_t parent, const char* name, size_t length) {
    return fuse_lowlevel_notify_inval_entry(_session, parent, name, length);
}

int FuseConnection::invalidateNode(fuse_ino_t node) {
    return fuse_lowlevel_notify_inval_inode(_session, node, 0, 0);
}

#endif

void FuseConnection::freeBuffer(fuse_buf& request) {
    std::free(request.mem);
    request.mem = nullptr;
}

} // namespace Daemon
