/*
 * Frame pacing from the monotonic clock: a loop reads monotonicNowNs, sleeps frameSleepNs through
 * sleepNs until the deadline, runs the frame, then takes its next deadline from nextFrameDue.
 */
#include "editor/model/FrameClock.h"

#include <cerrno>
#include <ctime>

namespace qb {

int64_t frameSleepNs(int64_t next, int64_t now) noexcept {
  const int64_t left = next - now;
  if (left <= 999) return 0;
  if (left > 999'999) return kMaxFrameSleepNs;
  // Example: 456,789 ns left sleeps 456,000 ns.
  return left / 1000 * 1000;
}

int64_t nextFrameDue(int64_t next, int64_t now) noexcept {
  // Within the limit the schedule stays fixed, so late frames are caught up one after another.
  return now > next + kCatchUpLimitNs ? now : next + kFramePeriodNs;
}

int64_t monotonicNowNs() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleepNs(int64_t ns) noexcept {
  if (ns <= 0) return;
  timespec want{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  timespec left{};
  while (nanosleep(&want, &left) == -1 && errno == EINTR) want = left;
}

}  // namespace qb
