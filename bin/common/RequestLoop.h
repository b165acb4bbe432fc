#ifndef PELLIX_BIN_COMMON_REQUESTLOOP_H
#define PELLIX_BIN_COMMON_REQUESTLOOP_H

#include "bin/common/FuseConnection.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <vector>

namespace Daemon {

// Serves a session with a few threads, of which at most one waits on the device at a time.
//
// The kernel hands each request to the reader that has waited longest, so with several threads
// reading, a program that asks one thing after another is served by a different thread each
// time, on another CPU, through one more wake-up: a stat walk is then far slower than with one
// thread. Here the thread that took a request keeps reading and serves what it takes itself,
// as one thread would, while requests come one at a time. It hands the device to another
// thread (woken, or started up to the limit) when more requests are already waiting, so that
// concurrent readers are served at once; and when one request takes long (a read from a slow
// disk) while others wait, an idle thread takes the device over after a moment.
//
// The calling thread serves too, and is the one that takes the signals that end the daemon
// (the threads started hold them back), so libfuse's handlers run on it and end the loop.
class RequestLoop {
public:
    explicit RequestLoop(FuseConnection& connection, unsigned maxThreads = 10);
    ~RequestLoop();
    RequestLoop(const RequestLoop&) = delete;
    RequestLoop& operator=(const RequestLoop&) = delete;

    // Serves until the session ends (unmounted, or ended by a signal); 0 when it ended well.
    int run();

private:
    static void* serve(void* self);
    void serveRequests();
    // Starts one more serving thread; false when none could be started.
    bool startThread();
    // Another thread is to read: an idle one is woken, else one is started if the limit allows.
    // With the mutex held, as startThread().
    void handOver();
    bool requestsWaiting() const;
    // Reads the next request as FuseConnection::receive does. The kernel wakes a reader asleep
    // on the device at a cost (on a virtual machine, more than serving a lookup takes), while a
    // program walking a tree asks its next question a few microseconds after the last answer:
    // so while requests come that quickly (`quick`: the last one did), the reader looks again
    // for up to kLookAhead before it sleeps. A pause in the requests costs that once.
    // -EINTR when it stopped waiting without a request, to let the caller look whether the loop
    // ends.
    int receive(fuse_buf& request, bool& quick, bool caller);
    void finish(int error);
    // The session ended: unmounted, failed, or by a signal's handler.
    bool ending() const;

    // How long a request served where it was read may hold up the others waiting.
    static constexpr std::chrono::milliseconds kPatience{2};
    static constexpr std::chrono::microseconds kLookAhead{50};
    // How soon the calling thread, waiting, sees that a signal ended the loop (one taken just
    // before a wait began interrupts nothing).
    static constexpr std::chrono::milliseconds kEndingCheck{100};

    FuseConnection& _connection;
    fuse_session* const _session;
    const unsigned _maxThreads;
    int _stop; // readable once the loop ends; -1 when the loop could not be set up so

    std::mutex _mutex;
    std::condition_variable _turn;
    bool _reading = false;    // a thread has the device
    uint64_t _requests = 0;   // counts the requests served where they were read
    uint64_t _serving = 0;    // the one being served so, 0 when none is
    uint64_t _supplanted = 0; // the one whose thread another took the device from
    bool _watching = false;   // an idle thread watches how long it takes
    bool _stopping = false;
    unsigned _idle = 0;
    std::vector<pthread_t> _threads;
    int _error = 0;
    pthread_t _caller{};
};

} // namespace Daemon

#endif
