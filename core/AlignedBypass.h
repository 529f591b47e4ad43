#pragma once
// Bypass that keeps the track aligned: the dry input runs through a delay
// line of exactly the reported latency, so hosts with delay compensation see
// a bypassed track where it was, and switching between the processed and the
// delayed dry signal crossfades linearly, so it never clicks.
//
// The delay line is sized for the longest latency at construction; nothing
// allocates afterwards. Configure runs on the main thread while the host is
// not processing; everything else belongs to the audio thread.

#include <cmath>

namespace qb {

inline constexpr double kBypassCrossfadeMs = 5.0;

// Samples a switch into or out of bypass takes at sampleRate (at least 1).
inline int BypassCrossfadeLength(double sampleRate) {
  const double samples = std::round(sampleRate * kBypassCrossfadeMs / 1000.0);
  return std::isfinite(samples) && samples >= 1.0 ? static_cast<int>(std::fmin(samples, 1 << 20)) : 1;
}

class AlignedBypass {
 public:
  // Twice the longest transform length.
  static constexpr int kMaxDelay = 8192;

  // Main thread, not processing: the delay in samples (limited to
  // [0, kMaxDelay]) and the crossfade length for the rate; clears.
  void Configure(int delaySamples, double sampleRate) noexcept;

  // Audio thread: forgets the input so far; the next block starts at its
  // target without a crossfade.
  void Clear() noexcept;

  // Audio thread. dry0/dry1: count input samples; out0/out1 hold the
  // processed signal and receive the mix (processed while not bypassed, the
  // dry input delayed by the latency while bypassed, a crossfade after each
  // switch). dry1 and out1 are null for a mono output. Inputs and outputs
  // must not alias.
  void Mix(const double* dry0, const double* dry1, double* out0, double* out1, int count, bool bypassed) noexcept;

  int Delay() const noexcept { return delay; }
  int CrossfadeLength() const noexcept { return fadeLength; }

 private:
  // The delayed dry sample of channel c for the input x, which takes its place.
  double Exchange(int c, double x) noexcept;

  int delay = 0;
  int fadeLength = 1;
  int writePos = 0;
  // 0 = processed, fadeLength = bypassed; moves by one per sample.
  int fade = 0;
  bool primed = false;  // false until the first block after a clear
  double line[2][kMaxDelay] = {};
};

}  // namespace qb
