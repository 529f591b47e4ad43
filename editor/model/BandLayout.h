#pragma once
// Building and ordering band lists: the layout an editor opens with, and the
// sort that follows every split, removal and high/low-pass drag.
//
// Pure functions over plain data; no locks, no allocation.

#include "editor/model/SpectralBand.h"

namespace qb {

// The outer edges of a list: band 0 starts at the high-pass, the last band
// ends at the low-pass, each clamped to its parameter's range.
float ClampOuterLowHz(double hpHz) noexcept;
float ClampOuterHighHz(double lpHz) noexcept;

// Whether a persisted layout can be used as it stands: band 0's edges are in
// order, and those of bands 1 and 2 when the stored count reaches them. The
// count is taken as stored (below 1 checks band 0 only, above 3 checks all).
bool PersistedLayoutValid(int storedCount, const float (&freqs)[2 * kMaxBands]) noexcept;

// What an editor's own list is built from when it opens.
struct InitialBandSource {
  int storedCount = 1;                       // persisted band count, as stored
  float freqs[2 * kMaxBands] = {};           // persisted (freqLo, freqHi) per band
  bool enabled[kMaxBands] = {true, true, true};
  double freqLow = 200.0;                    // crossover parameters
  double freqHigh = 5000.0;
  double thresholdsDb[kMaxBands] = {-20.0, -20.0, -20.0};
  double ratios[kMaxBands] = {4.0, 4.0, 4.0};
};

// The count clamped to 1..3; the persisted edges when valid, otherwise edges
// derived from the crossovers ([20, L], [L, H], [H, 20000] as the count
// needs, L and H clamped to 20..20000 and kept in the order they come);
// enabled flags, thresholds and ratios of band i from entry i. Entries beyond
// the count hold the default band.
BandList BuildInitialBands(const InitialBandSource& source) noexcept;

// Stable insertion sort on freqLo (whole records move; equal lower edges keep
// their order), then each shared edge becomes the mean of the two edges it
// joins (first boundary before the second), then the outer edges follow the
// given high-pass and low-pass (clamped). Nothing happens for an empty list.
void SortBands(BandList& list, double hpHz, double lpHz) noexcept;

}  // namespace qb
