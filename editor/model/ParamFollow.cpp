/*
 * Change detection and propagation for the band list: ChangedParams compares two snapshots over a
 * mask, and FollowParameters writes only the flagged parameters into the list, mapping each list
 * band to an engine band through EngineBandShownBy.
 */
#include "editor/model/ParamFollow.h"

#include <algorithm>

#include "editor/model/BandLayout.h"

namespace qb {

uint32_t ChangedParams(const ParamSnapshot& before, const ParamSnapshot& now, uint32_t mask) noexcept {
  uint32_t changed = 0;
  for (int p = 0; p < kNumParams; ++p)
    if ((mask & ParamBit(p)) && before[p] != now[p]) changed |= ParamBit(p);
  return changed;
}

// Example: with one list band, band 0 shows engine band 1; with two or three, list band i shows
// engine band i.
int EngineBandShownBy(int listBand, int count) noexcept { return count == 1 ? 1 : listBand; }

void FollowParameters(BandList& list, const ParamSnapshot& params, uint32_t changed) noexcept {
  const int n = std::min(list.count, kMaxBands);
  if (n <= 0) return;
  auto edge = [&](int paramIdx, int lowerBand) {
    // A crossover with no band above it in the list is ignored, so a single band keeps its own
    // edges.
    if (!(changed & ParamBit(paramIdx)) || lowerBand + 1 >= n) return;
    const float hz = static_cast<float>(params[paramIdx]);
    list[lowerBand].freqHi = hz;
    list[lowerBand + 1].freqLo = hz;
  };
  edge(kFreqLow, 0);
  edge(kFreqHigh, 1);
  for (int i = 0; i < n; ++i) {
    const int k = EngineBandShownBy(i, n);
    if (changed & ParamBit(kThreshLow + k)) list[i].thresholdDb = static_cast<float>(params[kThreshLow + k]);
    // A disabled band does not duck whatever its ratio parameter says: the
    // list keeps the ratio it will duck with once enabled again.
    if ((changed & ParamBit(kRatioLow + k)) && list[i].enabled) list[i].ratio = static_cast<float>(params[kRatioLow + k]);
  }
  if (changed & ParamBit(kHP)) list[0].freqLo = ClampOuterLowHz(params[kHP]);
  if (changed & ParamBit(kLP)) list[n - 1].freqHi = ClampOuterHighHz(params[kLP]);
}

}  // namespace qb
