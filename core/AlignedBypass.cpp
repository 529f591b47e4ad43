/*
 * Configure sets the delay and crossfade length, then clears. Mix then steps the fade counter one
 * toward its target per sample, passes each channel's dry sample through the shared delay line via
 * Exchange, and writes processed, delayed or blended output.
 */
#include "core/AlignedBypass.h"

#include <algorithm>
#include <iterator>

namespace qb {

void AlignedBypass::Configure(int delaySamples, double sampleRate) noexcept {
  delay = std::clamp(delaySamples, 0, kMaxDelay);
  fadeLength = BypassCrossfadeLength(sampleRate);
  Clear();
}

void AlignedBypass::Clear() noexcept {
  for (auto& channel : line) std::fill(std::begin(channel), std::end(channel), 0.0);
  writePos = 0;
  primed = false;
}

double AlignedBypass::Exchange(int c, double x) noexcept {
  if (delay == 0) return x;
  // Read before write: writePos cycles over delay slots, so the sample returned was stored exactly
  // delay samples earlier.
  const double delayed = line[c][writePos];
  line[c][writePos] = x;
  return delayed;
}

void AlignedBypass::Mix(const double* dry0, const double* dry1, double* out0, double* out1, int count,
                        bool bypassed) noexcept {
  const int target = bypassed ? fadeLength : 0;
  if (!primed) {
    fade = target;
    primed = true;
  }
  fade = std::min(fade, fadeLength);
  const int channels = dry1 && out1 ? 2 : 1;
  const double* dry[2] = {dry0, dry1};
  double* out[2] = {out0, out1};
  const double step = 1.0 / fadeLength;
  for (int i = 0; i < count; ++i) {
    if (fade < target) ++fade;
    if (fade > target) --fade;
    for (int c = 0; c < channels; ++c) {
      const double delayed = Exchange(c, dry[c][i]);
      if (fade == fadeLength) {
        out[c][i] = delayed;
      } else if (fade > 0) {
        // With fadeLength 240 (48 kHz) and fade 60, g is 0.25: three quarters processed, one
        // quarter delayed dry. At fade 0, out keeps the processed signal.
        const double g = fade * step;
        out[c][i] = (1.0 - g) * out[c][i] + g * delayed;
      }
    }
    if (delay > 0 && ++writePos == delay) writePos = 0;
  }
}

}  // namespace qb
