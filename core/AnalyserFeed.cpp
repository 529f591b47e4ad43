/*
 * The audio thread writes the mono mix into the atomic ring and publishes the new position with a
 * release store; the editor copies the newest samples back out by position.
 */
#include "core/AnalyserFeed.h"

#include <algorithm>

namespace qb {

AnalyserFeed::AnalyserFeed() {
  for (std::atomic<float>& v : ring) v.store(0.0f, std::memory_order_relaxed);
  for (float& v : analysis.binDb) v = -100.0f;
  for (float& v : analysis.bandDb) v = -100.0f;
  BuildAnalyzerWindow(window);
  BuildDisplayBands(sampleRate, bands);
}

void AnalyserFeed::Reset(float rate) noexcept {
  sampleRate = rate;
  BuildDisplayBands(sampleRate, bands);
}

void AnalyserFeed::Feed(const double* const* outputs, int nFrames, int nOut) noexcept {
  const bool stereo = nOut > 1;
  // The divisor is 2 for stereo and 1 for mono. With no outputs v stays 0, so an m of 0 is never
  // divided by.
  const float m = static_cast<float>(std::min(nOut, 2));
  uint32_t pos = writePos.load(std::memory_order_relaxed);
  for (int i = 0; i < nFrames; ++i, ++pos) {
    float v = 0.0f;
    if (nOut > 0) v = static_cast<float>(outputs[0][i] + (stereo ? outputs[1][i] : 0.0)) / m;
    ring[pos & (kRingSize - 1)].store(v, std::memory_order_relaxed);
  }
  writePos.store(pos, std::memory_order_release);
}

uint32_t AnalyserFeed::CopyNewest(float* out, int count) const noexcept {
  const uint32_t end = WritePosition();
  const int n = std::clamp(count, 0, kRingSize);
  // Unsigned wrap keeps this right early on: with end 100 and n 8192, start lies before zero
  // modulo 2^32, and those slots read as the constructor's zeros.
  const uint32_t start = end - static_cast<uint32_t>(n);
  for (int i = 0; i < n; ++i) out[i] = Sample(start + static_cast<uint32_t>(i));
  return end;
}

}  // namespace qb
