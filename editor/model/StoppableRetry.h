#pragma once
// Retrying a registry step from the UI thread without holding a closing
// editor hostage: the step gets the usual budget (one try, then up to 50 more
// 10 ms apart), but the pauses sleep in slices of at most 1 ms and the whole
// retry ends as soon as `stopped` says so. CloseWindow therefore returns
// within a frame and a millisecond even while another process sits on the
// registry lock.

#include <cstdint>

#include "editor/model/FrameClock.h"

namespace qb {

inline constexpr int kUiRetryAttempts = 50;
inline constexpr int64_t kUiRetryPauseNs = 10'000'000;

enum class RetryOutcome {
  Done,       // an attempt succeeded
  Exhausted,  // every attempt failed
  Stopped,    // stopped before an attempt succeeded
};

// attempt() -> bool (true: done); stopped() -> bool. Sleeps through sleep(ns)
// (injectable for tests). Checks stopped before every attempt and after every
// slice of a pause.
template <class Attempt, class Stopped, class Sleep>
RetryOutcome retryUntilStopped(Attempt&& attempt, Stopped&& stopped, Sleep&& sleep,
                               int retries = kUiRetryAttempts, int64_t pauseNs = kUiRetryPauseNs) {
  for (int i = 0;; ++i) {
    if (stopped()) return RetryOutcome::Stopped;
    if (attempt()) return RetryOutcome::Done;
    if (i >= retries) return RetryOutcome::Exhausted;
    for (int64_t slept = 0; slept < pauseNs; slept += kMaxFrameSleepNs) {
      if (stopped()) return RetryOutcome::Stopped;
      const int64_t left = pauseNs - slept;
      sleep(left < kMaxFrameSleepNs ? left : kMaxFrameSleepNs);
    }
  }
}

template <class Attempt, class Stopped>
RetryOutcome retryUntilStopped(Attempt&& attempt, Stopped&& stopped) {
  return retryUntilStopped(attempt, stopped, [](int64_t ns) { sleepNs(ns); });
}

}  // namespace qb
