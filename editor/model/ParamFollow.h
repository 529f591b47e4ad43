#pragma once
// The editor's own band list follows parameter changes made by any other
// path (host automation, a preset, a state load, the partner's edits adopted
// by the audio path), so the list never shows stale values and the next band
// edit never silently undoes them.
//
// Pure functions over plain data.

#include <cstdint>

#include "registry/ParameterTable.h"
#include "editor/model/SpectralBand.h"

namespace qb {

// Plain values of every parameter, by index.
struct ParamSnapshot {
  double v[kNumParams] = {};
  double operator[](int paramIdx) const noexcept { return v[paramIdx]; }
};

constexpr uint32_t ParamBit(int paramIdx) { return 1u << paramIdx; }

// The parameters the band list shows: crossovers, thresholds, ratios, HP, LP.
inline constexpr uint32_t kBandListParams =
    ParamBit(kFreqLow) | ParamBit(kFreqHigh) | ParamBit(kThreshLow) | ParamBit(kThreshMid) | ParamBit(kThreshHigh) |
    ParamBit(kRatioLow) | ParamBit(kRatioMid) | ParamBit(kRatioHigh) | ParamBit(kHP) | ParamBit(kLP);

// Bits of the parameters among `mask` whose values differ between the snapshots.
uint32_t ChangedParams(const ParamSnapshot& before, const ParamSnapshot& now, uint32_t mask) noexcept;

// The engine band whose threshold and ratio list band i shows: the one that
// covers it. One band spans the engine's mid band (its low and high bands are
// empty then); with two, the low and mid bands; with three, band i.
int EngineBandShownBy(int listBand, int count) noexcept;

// Takes the changed parameters into the list: each band's threshold and
// ratio (enabled bands only) from the engine band it shows, the crossovers as its inner edges
// (FreqLow between bands 0 and 1, FreqHigh between bands 1 and 2), HP and LP
// as its outer edges (clamped as in the sort).
void FollowParameters(BandList& list, const ParamSnapshot& params, uint32_t changed) noexcept;

}  // namespace qb
