#pragma once
// The level arithmetic of the editor's two display spectra: per-bin
// smoothing, the per-band blend of RMS and peak, the rise/fall ballistics,
// and the paired instance's curve rebuilt from its published magnitudes.
//
// Pure functions, no allocation; levels in dB with a floor of -100.

#include <cstdint>

#include "core/DisplayBands.h"
#include "registry/RegistryLayout.h"

namespace qb {

inline constexpr float kFloorDb = -100.0f;

// One analysed bin: 0.3 of the old level plus 0.7 of the new one in dB
// (magnitudes at or below 1e-10 count as -100 dB).
float SmoothBinDb(float oldDb, float magnitude) noexcept;

// A display band's level over the bins lo .. min(hi, 1024) - 1: 70 % of the
// RMS level and 30 % of the peak level. -100 when the range is empty or
// starts past the last bin.
float BlendBandLevel(const float (&binDb)[kAnalyzerBins], int32_t lo, int32_t hi) noexcept;

// Fast rise (0.7 towards a higher level), slow fall (0.1 towards a lower one).
float BandBallistics(float oldDb, float levelDb) noexcept;

// Every display band through the blend and the ballistics.
void UpdateDisplayBands(const float (&binDb)[kAnalyzerBins], const DisplayBandTable& table,
                        float (&bandDb)[kDisplayBands]) noexcept;

// The paired instance's curve: its magnitude spectrum (bins of this
// instance's transform of length fftSize, numBins of them) averaged over the
// display bands of sampleRate, normalised by fftSize / 4, in dB, and smoothed
// into curve (0.4 old + 0.6 new). Magnitudes should be sanitised (finite, >= 0).
void UpdateRemoteCurve(const float (&spectrum)[kSpectrumBins], float sampleRate, int fftSize, int numBins,
                       float (&curve)[kDisplayBands]) noexcept;

// Every point at the floor.
void ClearCurve(float (&curve)[kDisplayBands]) noexcept;

}  // namespace qb
