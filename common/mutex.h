// Checked locks: the one mutex type of the daemon, annotated for clang's thread-safety
// analysis, and the macros that say what a mutex guards.
//
// Use. Declare `common::Mutex mu_;` and, beside it, each member it guards with GUARDED_BY(mu_).
// Take it with `common::MutexLock lock(mu_);`: held until the end of the scope, or released
// early with lock.unlock() (and taken again with lock.lock()). A function that expects the
// caller to hold it says REQUIRES(mu_); one that takes it itself may say EXCLUDES(mu_). A
// clang build with -Wthread-safety checks every access against these declarations (the test
// script builds the daemon so with -Werror); for GCC the macros expand to nothing and the types
// are a plain std::mutex and a scoped lock around it.
//
// Waiting. std::condition_variable_any waits on a MutexLock (it has lock() and unlock()). The
// predicate of a wait runs with the lock held, but the analysis cannot see that through the
// library: write it as a lambda marked REQUIRES(mu_), `[&]() REQUIRES(mu_) { return ready_; }`.
//
// Thread safety: a Mutex may be used from any thread; a MutexLock belongs to the thread that
// made it. Neither is copyable or movable.
#pragma once

#include <pthread.h>

#include <mutex>

#if defined(__clang__)
#define DIROD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DIROD_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a capability of the analysis).
#define CAPABILITY(x) DIROD_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY DIROD_THREAD_ANNOTATION(scoped_lockable)
// A member that may be read or written only with the given lock held.
#define GUARDED_BY(x) DIROD_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee may be used only with the given lock held.
#define PT_GUARDED_BY(x) DIROD_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order between two locks: this one is taken before (after) the given ones.
#define ACQUIRED_BEFORE(...) DIROD_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) DIROD_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// A function that the caller must call with the given locks held.
#define REQUIRES(...) DIROD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes (releases) the given locks, or the object's own when none is given.
#define ACQUIRE(...) DIROD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DIROD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The same for a shared (reader) hold of a SharedMutex.
#define REQUIRES_SHARED(...) DIROD_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) DIROD_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) DIROD_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// A function that takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) DIROD_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that the caller must not call with the given locks held (it takes them).
#define EXCLUDES(...) DIROD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that aborts unless the given lock is held; after it the analysis takes it as held.
#define ASSERT_CAPABILITY(x) DIROD_THREAD_ANNOTATION(assert_capability(x))
// A function that returns a reference to the given lock.
#define RETURN_CAPABILITY(x) DIROD_THREAD_ANNOTATION(lock_returned(x))
// A function the analysis skips: only where a lock is handed over in a way it cannot follow,
// with a comment saying why.
#define NO_THREAD_SAFETY_ANALYSIS DIROD_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace dirod::common {

// A mutual-exclusion lock (std::mutex underneath): not recursive, not timed.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until the calling thread holds the lock; the thread must not hold it already.
  void lock() ACQUIRE() { mu_.lock(); }
  // Releases the lock, which the calling thread holds.
  void unlock() RELEASE() { mu_.unlock(); }
  // Takes the lock when it is free: true when the calling thread now holds it.
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its lifetime. unlock() releases it early and lock() takes it again, so a
// MutexLock can be handed to std::condition_variable_any and can let go of the lock around
// slow work; the destructor releases it only when held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A reader-writer lock: many readers or one writer. A member it guards is read with a
// ReaderLock or a WriterLock held and written only with a WriterLock. By default a reader
// gets in while other readers hold the lock even when a writer waits (readers may take it
// again on one thread); one made with kWritersFirst lets no new reader in while a writer waits,
// so a writer is not starved by readers that keep overlapping, and a thread must never take it
// shared twice.
class CAPABILITY("mutex") SharedMutex {
 public:
  enum Preference { kReadersFirst, kWritersFirst };
  explicit SharedMutex(Preference p = kReadersFirst) {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, p == kWritersFirst
                                             ? PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP
                                             : PTHREAD_RWLOCK_PREFER_READER_NP);
    pthread_rwlock_init(&mu_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~SharedMutex() { pthread_rwlock_destroy(&mu_); }
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { pthread_rwlock_wrlock(&mu_); }
  void unlock() RELEASE() { pthread_rwlock_unlock(&mu_); }
  void lock_shared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&mu_); }
  void unlock_shared() RELEASE_SHARED() { pthread_rwlock_unlock(&mu_); }

 private:
  pthread_rwlock_t mu_;
};

// Holds a SharedMutex exclusively for its lifetime.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared (as one of its readers) for its lifetime.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace dirod::common
