#pragma once
// The UI thread's frame pacing: about 60 frames a second from a monotonic
// nanosecond clock, sleeping at most 1 ms at a time so a stop request is seen
// promptly, and dropping missed frames instead of running them back to back
// once the thread is more than five periods behind.

#include <cstdint>

namespace qb {

inline constexpr int64_t kFramePeriodNs = 16'666'000;
inline constexpr int64_t kCatchUpLimitNs = 83'330'000;
inline constexpr int64_t kMaxFrameSleepNs = 1'000'000;

// Pure. How long to sleep before the frame due at `next` (0: run it now).
// More than 999,999 ns left: 1 ms; more than 999 ns: the time left truncated
// to whole microseconds.
int64_t frameSleepNs(int64_t next, int64_t now) noexcept;

// Pure. When the frame after the one just run at `now` is due: one period
// after `next`, or now itself when now is more than kCatchUpLimitNs past next.
int64_t nextFrameDue(int64_t next, int64_t now) noexcept;

// The monotonic clock in nanoseconds.
int64_t monotonicNowNs() noexcept;

// Sleeps ns nanoseconds, resuming after signals.
void sleepNs(int64_t ns) noexcept;

}  // namespace qb
