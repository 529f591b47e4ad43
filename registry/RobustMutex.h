#pragma once
// The registry lock: a raw process-shared robust pthread mutex stored in the
// segment, behind a scoped lock with the two modes every registry step uses.
//
// Robustness: when a holder dies with the lock held, the next attempt gets
// EOWNERDEAD; the lock repairs the mutex (pthread_mutex_consistent) and keeps
// holding it. Nothing is lost by this: the registry holds plain values that
// every reader bounds, so a half-finished write is just another untrusted
// value. An unrecoverable mutex or any other error counts as "not held", the
// same as a busy lock, and the step is skipped. No lock error ever becomes an
// exception.

#include <pthread.h>

#include <atomic>

namespace qb {

enum class LockMode {
  SingleTry,  // one non-blocking attempt; never sleeps (audio thread)
  WithRetry,  // one attempt, then up to kLockRetryAttempts more, each after a pause
  Brief,      // one attempt, then up to kBriefRetryAttempts more 1 ms apart
              // (teardown: the host's main thread waits a few ms at most)
};

enum class LockAttempt {
  Acquired,  // held (also after repairing a mutex whose holder died)
  Busy,      // someone else holds it
  Failed,    // unrecoverable or invalid mutex: retrying cannot help
};

inline constexpr int kLockRetryAttempts = 50;
inline constexpr long kLockRetryPauseNs = 10'000'000;  // 10 ms
inline constexpr int kBriefRetryAttempts = 4;
inline constexpr long kBriefRetryPauseNs = 1'000'000;  // 1 ms

// Initialises a mutex in place as process-shared and robust. False on failure.
bool InitRobustMutex(pthread_mutex_t& mutex) noexcept;

// One non-blocking attempt, repairing a mutex whose previous holder died.
LockAttempt TryLockOnce(pthread_mutex_t& mutex) noexcept;

// Sleeps for the given time, resuming after signals until it has elapsed.
void SleepResumingNs(long nanoseconds) noexcept;

// A thread that has to stay responsive (an editor's UI thread, which must
// close promptly) names a flag for as long as the scope lives; every retry of
// the registry lock on that thread, whichever operation makes it, pauses in
// slices of 1 ms and gives up as soon as the flag reads false. Scopes nest;
// the innermost flag counts.
class RetryWhileRunning {
 public:
  explicit RetryWhileRunning(const std::atomic<bool>& running) noexcept;
  ~RetryWhileRunning();
  RetryWhileRunning(const RetryWhileRunning&) = delete;
  RetryWhileRunning& operator=(const RetryWhileRunning&) = delete;

 private:
  const std::atomic<bool>* previous;
};

// Whether the calling thread's current RetryWhileRunning flag was cleared.
bool RetryStoppedOnThisThread() noexcept;

// Scoped registry lock. Released on every exit path by the destructor.
class RegistryLock {
 public:
  // Makes the first attempt; WithRetry and Brief continue when busy. Once
  // *leaving is set (its owner is being destroyed), a wait that is still
  // going on is cut down to the Brief budget.
  RegistryLock(pthread_mutex_t& mutex, LockMode mode, const std::atomic<bool>* leaving = nullptr) noexcept;
  ~RegistryLock();
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

  bool Held() const noexcept { return held; }
  explicit operator bool() const noexcept { return held; }
  LockAttempt LastAttempt() const noexcept { return last; }

  // Completes a lock whose attempt found the mutex busy: up to
  // kLockRetryAttempts further attempts, each after a kLockRetryPauseNs
  // pause. Stops early when the mutex turns out unusable or the thread's
  // RetryWhileRunning flag is cleared. Returns Held().
  bool Retry() noexcept { return Retry(kLockRetryAttempts, kLockRetryPauseNs); }

 private:
  bool Retry(int attempts, long pauseNs) noexcept;
  bool Leaving() const noexcept { return leaving && leaving->load(std::memory_order_relaxed); }

  pthread_mutex_t* mutex;
  const std::atomic<bool>* leaving = nullptr;  // the owner's flag, if any
  bool held = false;
  LockAttempt last = LockAttempt::Busy;
};

}  // namespace qb
