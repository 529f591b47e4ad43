#include "registry/RobustMutex.h"

#include <cerrno>
#include <ctime>

namespace qb {

bool InitRobustMutex(pthread_mutex_t& mutex) noexcept {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 && pthread_mutex_init(&mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

LockAttempt TryLockOnce(pthread_mutex_t& mutex) noexcept {
  const int rc = pthread_mutex_trylock(&mutex);
  if (rc == 0) return LockAttempt::Acquired;
  if (rc == EBUSY) return LockAttempt::Busy;
  if (rc == EOWNERDEAD) {
    // We hold the lock now; mark the state consistent so the mutex stays usable.
    if (pthread_mutex_consistent(&mutex) == 0) return LockAttempt::Acquired;
    pthread_mutex_unlock(&mutex);
    return LockAttempt::Failed;
  }
  // ENOTRECOVERABLE, EINVAL (bytes that are no mutex), EAGAIN, ...
  return LockAttempt::Failed;
}

void SleepResumingNs(long nanoseconds) noexcept {
  timespec want{nanoseconds / 1'000'000'000L, nanoseconds % 1'000'000'000L};
  timespec left{};
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

namespace {

// The innermost RetryWhileRunning flag of this thread; null outside any.
thread_local const std::atomic<bool>* tRetryRunning = nullptr;

}  // namespace

RetryWhileRunning::RetryWhileRunning(const std::atomic<bool>& running) noexcept : previous(tRetryRunning) {
  tRetryRunning = &running;
}

RetryWhileRunning::~RetryWhileRunning() { tRetryRunning = previous; }

bool RetryStoppedOnThisThread() noexcept {
  return tRetryRunning != nullptr && !tRetryRunning->load(std::memory_order_acquire);
}

namespace {

// Sleeps for the pause; on a thread with a RetryWhileRunning flag in slices
// of 1 ms that end early once the flag is cleared. Returns false when it was.
bool PauseUnlessStopped(long nanoseconds) noexcept {
  if (tRetryRunning == nullptr) {
    SleepResumingNs(nanoseconds);
    return true;
  }
  constexpr long kSliceNs = 1'000'000;
  for (long slept = 0; slept < nanoseconds; slept += kSliceNs) {
    if (RetryStoppedOnThisThread()) return false;
    SleepResumingNs(nanoseconds - slept < kSliceNs ? nanoseconds - slept : kSliceNs);
  }
  return !RetryStoppedOnThisThread();
}

}  // namespace

RegistryLock::RegistryLock(pthread_mutex_t& m, LockMode mode, const std::atomic<bool>* leavingFlag) noexcept
    : mutex(&m), leaving(leavingFlag) {
  last = TryLockOnce(m);
  held = last == LockAttempt::Acquired;
  if (!held && mode == LockMode::WithRetry) Retry();
  if (!held && mode == LockMode::Brief) Retry(kBriefRetryAttempts, kBriefRetryPauseNs);
}

RegistryLock::~RegistryLock() {
  if (held) pthread_mutex_unlock(mutex);
}

bool RegistryLock::Retry(int attempts, long pauseNs) noexcept {
  for (int i = 0; i < attempts && !held && last == LockAttempt::Busy; ++i) {
    if (Leaving() && pauseNs > kBriefRetryPauseNs) {
      attempts = i + kBriefRetryAttempts < attempts ? i + kBriefRetryAttempts : attempts;
      pauseNs = kBriefRetryPauseNs;
    }
    if (!PauseUnlessStopped(pauseNs)) break;
    last = TryLockOnce(*mutex);
    held = last == LockAttempt::Acquired;
  }
  return held;
}

}  // namespace qb
