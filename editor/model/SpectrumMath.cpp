/*
 * Level arithmetic for both spectra: the local path smooths each bin with SmoothBinDb, then
 * UpdateDisplayBands turns bins into display bands through BlendBandLevel and BandBallistics; the
 * paired path maps raw magnitudes onto the same bands with UpdateRemoteCurve, which does its own
 * smoothing.
 */
#include "editor/model/SpectrumMath.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace qb {

namespace {

constexpr float kLog20 = 1.30103f;          // log10(20 Hz), the left end of the axis
constexpr float kFullRangeStep = 0.01171875f;  // 3 decades / 256 bands
constexpr float kTopHz = 20000.0f;

}  // namespace

float SmoothBinDb(float oldDb, float magnitude) noexcept {
  const float newDb = magnitude > 1e-10f ? 20.0f * std::log10(magnitude) : kFloorDb;
  return 0.3f * oldDb + 0.7f * newDb;
}

float BlendBandLevel(const float (&binDb)[kAnalyzerBins], int32_t lo, int32_t hi) noexcept {
  if (hi <= lo || lo > kAnalyzerBins - 1 || lo < 0) return kFloorDb;
  const int32_t end = std::min(hi, kAnalyzerBins);
  float power = 0.0f;
  float peak = kFloorDb;
  for (int32_t k = lo; k < end; ++k) {
    const float amplitude = std::exp(0.11512925f * binDb[k]);  // 10^(dB / 20)
    power += amplitude * amplitude;
    peak = std::max(peak, binDb[k]);
  }
  // Example: two bins at 0 dB give amplitude 1 each and rms 1, so the level is 14·log10(1) + 0.3·0
  // = 0 dB; 14 is 0.7 of the 20 in 20·log10.
  const float rms = std::sqrt(power / static_cast<float>(end - lo));
  return 14.0f * std::log10(rms + 1e-10f) + 0.3f * peak;
}

float BandBallistics(float oldDb, float levelDb) noexcept {
  return levelDb > oldDb ? 0.3f * oldDb + 0.7f * levelDb : 0.9f * oldDb + 0.1f * levelDb;
}

void UpdateDisplayBands(const float (&binDb)[kAnalyzerBins], const DisplayBandTable& table,
                        float (&bandDb)[kDisplayBands]) noexcept {
  for (int j = 0; j < kDisplayBands; ++j)
    bandDb[j] = BandBallistics(bandDb[j], BlendBandLevel(binDb, table.lo[j], table.hi[j]));
}

void UpdateRemoteCurve(const float (&spectrum)[kSpectrumBins], float sampleRate, int fftSize, int numBins,
                       float (&curve)[kDisplayBands]) noexcept {
  const int n = std::max(1, fftSize);
  const int bins = std::clamp(numBins, 0, kSpectrumBins);
  // fftSize at or below 0 counts as 1, keeping binHz finite; below 4 points the divisor stays 1.
  const float norm = std::max(1.0f, static_cast<float>(n) * 0.25f);
  const float binHz = sampleRate / static_cast<float>(n);
  const float nyquist = sampleRate * 0.5f;
  // With Nyquist under 20 kHz the bands span 20 Hz up to Nyquist instead; a zero or negative rate
  // falls back to the full-range step.
  const float step = nyquist < kTopHz && nyquist > 0.0f ? (std::log10(nyquist) - kLog20) / kDisplayBands
                                                         : kFullRangeStep;
  for (int j = 0; j < kDisplayBands; ++j) {
    float level = kFloorDb;
    if (binHz > 0.0f && std::isfinite(binHz)) {
      const float fLo = std::pow(10.0f, kLog20 + static_cast<float>(j) * step);
      const float fHi = std::pow(10.0f, kLog20 + static_cast<float>(j + 1) * step);
      // Bounded in float before converting: a huge ratio must not overflow int.
      int lo = static_cast<int>(std::clamp(fLo / binHz, 1.0f, static_cast<float>(kSpectrumBins)));
      // lo is at least 1, so bin 0 is never averaged; hi is rounded up so a band keeps its partly
      // covered top bin.
      int hi = static_cast<int>(std::clamp(std::ceil(fHi / binHz), 0.0f, static_cast<float>(kSpectrumBins)));
      hi = std::min(hi, bins);
      // Example: binHz 43, band 20 to 20.5 Hz: lo clamps to 1, hi is ceil(0.48) = 1, so hi becomes
      // 2 and the band takes one bin.
      if (hi <= lo) hi = std::min(lo + 1, bins);
      if (hi > lo) {
        float sum = 0.0f;
        for (int k = lo; k < hi; ++k) sum += spectrum[k];
        const float v = sum / static_cast<float>(hi - lo) / norm;
        level = v > 1e-9f ? 20.0f * std::log10(v) : kFloorDb;
      }
    }
    // A band with no bins still decays toward the floor through this smoothing instead of jumping
    // to it.
    curve[j] = 0.4f * curve[j] + 0.6f * level;
  }
}

void ClearCurve(float (&curve)[kDisplayBands]) noexcept { std::fill(std::begin(curve), std::end(curve), kFloorDb); }

}  // namespace qb
