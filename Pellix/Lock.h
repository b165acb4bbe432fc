/*
 * Wraps a pthread mutex so that its setup, teardown and scoped holding follow C++ object
 * lifetimes.
 */
#ifndef PELLIX_PELLIX_LOCK_H
#define PELLIX_PELLIX_LOCK_H

#include <pthread.h>

namespace Pellix {

class Lock {
public:
    // Default attributes make no promise of recursion, so a thread must not lock again while it
    // holds the mutex.
    Lock() { pthread_mutex_init(&_mutex, nullptr); }
    ~Lock() { pthread_mutex_destroy(&_mutex); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock() { pthread_mutex_lock(&_mutex); }
    void unlock() { pthread_mutex_unlock(&_mutex); }
    // Returns at once; on true the caller owns the mutex and must unlock it.
    bool tryLock() { return pthread_mutex_trylock(&_mutex) == 0; }

private:
    pthread_mutex_t _mutex;
};

// Holds a Lock for the lifetime of a scope.
class Locker {
public:
    explicit Locker(Lock& lock) : _lock(lock) { _lock.lock(); }
    ~Locker() { _lock.unlock(); }
    Locker(const Locker&) = delete;
    Locker& operator=(const Locker&) = delete;

private:
    Lock& _lock;
};

} // namespace Pellix

#endif
