// A mutex with priority inheritance: a thread of the normal class holding it while one of the
// real-time class waits for it runs at the waiter's priority until it lets go, so that the
// real-time thread waits on a real-time thread and no third thread can hold it up. The update
// lock is one: the update thread (real time) takes it every pass, the control thread (normal)
// for a moment, never allocating inside. Meets Lockable, for std::unique_lock and
// std::condition_variable_any.
#pragma once

#include <pthread.h>

namespace bass {

class PiMutex {
public:
    PiMutex() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~PiMutex() { pthread_mutex_destroy(&mutex_); }
    PiMutex(const PiMutex&) = delete;
    PiMutex& operator=(const PiMutex&) = delete;

    void lock() noexcept { pthread_mutex_lock(&mutex_); }
    bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

} // namespace bass
