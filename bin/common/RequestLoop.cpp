#include "bin/common/RequestLoop.h"

#include "bin/common/SignalBlock.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Daemon {

RequestLoop::RequestLoop(FuseConnection& connection, unsigned maxThreads)
    : _connection(connection), _session(connection.session()),
      _maxThreads(maxThreads < 1 ? 1 : maxThreads),
      _stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // A read that finds nothing returns at once, so that the reader can look again for a moment
    // before it sleeps (see receive), and sleeps in a poll that the end of the loop can wake.
    const int device = connection.fd();
    const int flags = ::fcntl(device, F_GETFL);
    if (_stop >= 0 && (flags < 0 || ::fcntl(device, F_SETFL, flags | O_NONBLOCK) != 0)) {
        ::close(_stop);
        _stop = -1;
    }
}

RequestLoop::~RequestLoop() {
    if (_stop >= 0)
        ::close(_stop);
}

int RequestLoop::run() {
    // Without its means of waiting, the loop is libfuse's own, of one thread.
    if (_stop < 0)
        return _connection.loop();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _caller = pthread_self();
        // A second thread waits to take over from the first (see serveRequests).
        startThread();
    }
    // The calling thread serves first: a stat walk served from it took about four fifths of
    // the time it took from a thread started for it. It alone takes the signals that end the
    // daemon, so its read is the one they interrupt.
    serveRequests();
    std::vector<pthread_t> threads;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
        threads = _threads;
    }
    _turn.notify_all();
    // Wakes the reader, should it be another thread (a signal ended the loop): one serving
    // finishes its request and then sees the loop end.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(_stop, &one, sizeof one);
    for (pthread_t thread : threads)
        pthread_join(thread, nullptr);
    fuse_session_reset(_session);
    return _error;
}

bool RequestLoop::startThread() {
    // The calling thread is one of the threads.
    if (_stopping || _threads.size() + 1 >= _maxThreads)
        return false;
    // The serving threads never take the signals that end the daemon: they are the waiting
    // thread's to handle. A fault's signal (SIGBUS from a mapped image cut short) stays theirs.
    const sigset_t ending = SignalBlock::Ending();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &ending, &previous);
    pthread_t thread;
    const bool started = pthread_create(&thread, nullptr, serve, this) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (started)
        _threads.push_back(thread);
    return started;
}

void* RequestLoop::serve(void* self) {
    static_cast<RequestLoop*>(self)->serveRequests();
    return nullptr;
}

void RequestLoop::handOver() {
    if (_idle > 0)
        _turn.notify_one();
    else
        startThread();
}

int RequestLoop::receive(fuse_buf& request, bool& quick, bool caller) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const int got = _connection.receive(request);
        const bool soon = std::chrono::steady_clock::now() - start < kLookAhead;
        if (got != -EAGAIN) {
            quick = soon;
            return got;
        }
        if (quick && soon)
            continue;
        pollfd waits[2] = {{_connection.fd(), POLLIN, 0}, {_stop, POLLIN, 0}};
        // A signal that came just before the wait began interrupts nothing: the caller, who
        // takes the signals, looks again now and then.
        const int ready = ::poll(waits, 2, caller ? static_cast<int>(kEndingCheck.count()) : -1);
        if (ready < 0 && errno != EINTR)
            return -errno;
        if (ready <= 0 || waits[1].revents) {
            // Nothing came: the next wait sleeps at once rather than looking again first.
            quick = false;
            return -EINTR; // to look whether the loop is ending
        }
    }
}

bool RequestLoop::requestsWaiting() const {
    pollfd device{_connection.fd(), POLLIN, 0};
    return ::poll(&device, 1, 0) > 0 && (device.revents & POLLIN);
}

void RequestLoop::finish(int error) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (error)
            _error = error;
        _stopping = true;
    }
    fuse_session_exit(_session);
    _turn.notify_all();
}

bool RequestLoop::ending() const {
    return _stopping || fuse_session_exited(_session);
}

void RequestLoop::serveRequests() {
    const bool caller = pthread_equal(pthread_self(), _caller);
    // Kept from request to request, and given back however the thread leaves.
    struct Buffer {
        fuse_buf request{};
        ~Buffer() { FuseConnection::freeBuffer(request); }
    } buffer;
    fuse_buf& request = buffer.request;
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        bool tookOver = false;
        uint64_t quietAt = 0; // the count of requests when this thread last stopped watching
        while (_reading && !ending() && !tookOver) {
            ++_idle;
            if (!_watching && (_serving || _requests != quietAt)) {
                // One idle thread watches the requests served where they were read, until a
                // moment passes without any: when one takes long and others wait meanwhile,
                // this thread reads them.
                _watching = true;
                for (;;) {
                    const uint64_t seen = _serving, count = _requests;
                    _turn.wait_for(lock, kPatience);
                    if (ending() || !_reading)
                        break;
                    if (seen && _serving == seen && requestsWaiting()) {
                        // The request is no longer the reader's: no other watcher takes over
                        // from it a second time.
                        _supplanted = seen;
                        _serving = 0;
                        tookOver = true;
                        break;
                    }
                    if (_requests == count && !_serving) {
                        quietAt = count;
                        break;
                    }
                }
                _watching = false;
            } else if (caller) {
                // A signal does not end a wait: the caller looks again now and then.
                _turn.wait_for(lock, kEndingCheck);
            } else {
                _turn.wait(lock);
            }
            --_idle;
        }
        if (ending())
            return;
        _reading = true;
        // While this thread has the device, it reads and serves in turn.
        bool waitedBefore = false;
        bool quick = false; // the last request came within the look-ahead
        for (;;) {
            lock.unlock();
            const int got = receive(request, quick, caller);
            if (got == -EINTR) {
                lock.lock();
                if (ending())
                    return;
                continue;
            }
            if (got <= 0 || fuse_session_exited(_session)) {
                // Unmounted (the session was ended), or the device failed.
                finish(got < 0 ? -1 : 0);
                return;
            }
            // One request waiting behind this one is often only the close of a file the caller
            // has gone past (the kernel sends that without waiting): the device is handed over
            // when requests still wait behind the next one too.
            const bool waiting = requestsWaiting();
            const bool handing = waiting && waitedBefore;
            waitedBefore = waiting;
            lock.lock();
            uint64_t serving = 0;
            if (handing) {
                _reading = false;
                handOver();
            } else {
                serving = _serving = ++_requests;
                // Some idle thread must watch it, should it take long while others wait.
                if (_idle == 0)
                    startThread();
                else if (!_watching)
                    _turn.notify_one();
            }
            lock.unlock();
            _connection.process(request);
            lock.lock();
            if (serving && _serving == serving)
                _serving = 0;
            if (ending())
                return;
            // Handed over, or taken over while this request took long (or, later, from the
            // thread that took over): another thread reads. Numbers only grow and a takeover is
            // from the newest request, so the reader's own requests are all above it.
            if (handing || (serving && serving <= _supplanted))
                break;
        }
    }
}

} // namespace Daemon
