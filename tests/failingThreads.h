// Threads that cannot be started on demand, as at the process's or the
// user's thread limit. Including this header replaces pthread_create for
// the whole test program (the system's is called through), so it goes into
// one source file of a program only. While failingThreads::allowed is not
// negative, that many more threads start and every later start fails with
// EAGAIN; `started` counts the starts asked for meanwhile.
#pragma once

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>

namespace failingThreads {

inline std::atomic<int> allowed{-1};
inline std::atomic<int> started{0};

// Arms the limit for its life.
struct Limit
{
    explicit Limit(int more)
    {
        started = 0;
        allowed = more;
    }
    ~Limit() { allowed = -1; }
    Limit(const Limit&) = delete;
    Limit& operator=(const Limit&) = delete;
};

} // namespace failingThreads

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                                     const pthread_attr_t* attributes,
                                                                     void* (*body)(void*), void* argument)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (failingThreads::allowed.load() >= 0) {
        ++failingThreads::started;
        if (failingThreads::allowed.fetch_sub(1) <= 0) {
            failingThreads::allowed = 0;
            return EAGAIN;
        }
    }
    return real(thread, attributes, body, argument);
}
