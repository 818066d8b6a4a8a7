#pragma once
// Lock rules the compiler checks. Clang's thread-safety analysis
// (-Wthread-safety, on in every clang build of the project, an error like
// every warning) reads these attributes; other compilers see nothing.
//
//   cp::mutex m_;
//   int count_ GUARDED_BY(m_);          // read or written only with m_ held
//   void bump() REQUIRES(m_);           // the caller holds m_
//   void report() EXCLUDES(m_);         // the caller does not hold m_
//   { cp::lock_guard lock(m_); ... }    // holds m_ for the scope
//
// cp::mutex is a std::mutex with the attributes: same size, same cost. A
// condition variable waits on cp::unique_lock::native(); write the wait as
// a loop around wait() so that the condition is read where the analysis
// sees the lock held.
//
// Thread rules: those of std::mutex.

#include <mutex>

#if defined(__clang__)
#define CP_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define CP_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) CP_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY CP_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) CP_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) CP_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) CP_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) CP_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CP_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CP_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) CP_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) CP_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS CP_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace cp {

class CAPABILITY("mutex") mutex {
  public:
    mutex() = default;
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

    // For std::unique_lock and condition variables (see unique_lock).
    std::mutex& native() RETURN_CAPABILITY(this) { return m_; }

  private:
    std::mutex m_;
};

// Holds a cp::mutex for its scope.
class SCOPED_CAPABILITY lock_guard {
  public:
    explicit lock_guard(mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~lock_guard() RELEASE() { m_.unlock(); }
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

  private:
    mutex& m_;
};

// Holds a cp::mutex, may let go of it and take it again; native() is what a
// std::condition_variable waits on.
class SCOPED_CAPABILITY unique_lock {
  public:
    explicit unique_lock(mutex& m) ACQUIRE(m) : lock_(m.native()) {}
    ~unique_lock() RELEASE() {}
    unique_lock(const unique_lock&) = delete;
    unique_lock& operator=(const unique_lock&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }
    std::unique_lock<std::mutex>& native() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace cp
