#pragma once
// Ordering band lists: the sort that follows every split, removal and
// high/low-pass drag. (The layout an editor opens with comes from the
// persisted layout and the parameters, registry/GroupMapping.h.)
//
// Pure functions over plain data; no locks, no allocation.

#include "editor/model/SpectralBand.h"

namespace qb {

// The outer edges of a list: band 0 starts at the high-pass, the last band
// ends at the low-pass, each clamped to its parameter's range.
float ClampOuterLowHz(double hpHz) noexcept;
float ClampOuterHighHz(double lpHz) noexcept;

// Stable insertion sort on freqLo (whole records move; equal lower edges keep
// their order), then each shared edge becomes the mean of the two edges it
// joins (first boundary before the second), then the outer edges follow the
// given high-pass and low-pass (clamped). Nothing happens for an empty list.
void SortBands(BandList& list, double hpHz, double lpHz) noexcept;

}  // namespace qb
