/*
 * Translates between the registry's group records and this plug-in's parameters.
 * BandParamsFromGroup, HpLpParamsFromGroup and ControlParamsFromGroup turn a partner's groups into
 * ParamEdits. They skip fields that the group marks as non-finite and clamp the rest to each
 * parameter's range. BandLayoutFromGroup and BandsFromParams go the other way: they keep a group's
 * edges and enabled flags, then rebuild full band records from the current parameter values.
 */
#include "registry/GroupMapping.h"

#include <algorithm>
#include <iterator>

namespace qb {
namespace {
// Field numbers of QBBandGroup::Finite.
constexpr int kFreqLoField = 0, kFreqHiField = 1, kThresholdField = 2, kRatioField = 3;
}  // namespace

ParamEdits BandParamsFromGroup(const QBBandGroup& g, BandParamUse use) noexcept {
  ParamEdits e;
  // A count of 0 or less yields no edits. Counts above kMaxBands are capped.
  const int c = std::min<int>(g.count, kMaxBands);
  if (c <= 0) return e;
  // The crossovers come from the upper edges of the lower bands. With a count of 2, kFreqLow takes
  // bands[0].freqHi and kFreqHigh falls back to kBandCeilingHz. With a count of 1, both fall back
  // to the floor and ceiling.
  if (c >= 2) {
    if (g.Finite(0, kFreqHiField)) e.Add(kFreqLow, ClampToRange(kFreqLow, g.bands[0].freqHi));
  } else {
    e.Add(kFreqLow, kBandFloorHz);
  }
  if (c >= 3) {
    if (g.Finite(1, kFreqHiField)) e.Add(kFreqHigh, ClampToRange(kFreqHigh, g.bands[1].freqHi));
  } else {
    e.Add(kFreqHigh, kBandCeilingHz);
  }
  const bool processing = use == BandParamUse::Processing;
  // The Processing use fills all three engine bands even when fewer group bands exist. Engine band
  // b reads group band BandOfEngineBand(b, c). Other uses stop at c.
  for (int b = 0; b < (processing ? 3 : c); ++b) {
    const int i = BandOfEngineBand(b, c);
    const QBBand& band = g.bands[i];
    if (g.Finite(i, kThresholdField)) e.Add(kThreshLow + b, band.thresholdDb);
    if (g.Finite(i, kRatioField)) e.Add(kRatioLow + b, band.ratio);
  }
  return e;
}

BandLayout BandLayoutFromGroup(const QBBandGroup& g) noexcept {
  BandLayout layout;
  const int n = std::clamp<int>(g.count, 0, kMaxBands);
  layout.count = n;
  // Every edge is zeroed first, so the entries past n read as 0.
  for (float& f : layout.freqs) f = 0.0f;
  for (int i = 0; i < n; ++i) {
    const bool finite = g.Finite(i, kFreqLoField) && g.Finite(i, kFreqHiField);
    // Each band fills a pair of entries, lo at 2i and hi at 2i+1. Both edges become 0 when either
    // one is non-finite.
    layout.freqs[2 * i] = finite ? g.bands[i].freqLo : 0.0f;
    layout.freqs[2 * i + 1] = finite ? g.bands[i].freqHi : 0.0f;
  }
  // Bands beyond the group's count default to enabled.
  for (int i = 0; i < 3; ++i) layout.enabled[i] = i < n ? g.bands[i].enabled != 0 : true;
  return layout;
}

int BandsFromParams(const BandLayout& layout, const ParamValues& params, QBBand (&out)[kMaxBands]) noexcept {
  // At least one band is always built.
  const int n = std::clamp<int>(layout.count, 1, kMaxBands);
  bool edgesValid = true;
  // Edges count as valid only when every band has lo < hi. A zeroed pair fails, because 0 < 0 is
  // false.
  for (int i = 0; i < n; ++i) edgesValid = edgesValid && layout.freqs[2 * i] < layout.freqs[2 * i + 1];
  float edges[6];
  if (edgesValid) {
    std::copy(std::begin(layout.freqs), std::end(layout.freqs), edges);
  } else {
    const float fl = static_cast<float>(params[kFreqLow]);
    const float fh = static_cast<float>(params[kFreqHigh]);
    // The fallback edges come from the crossover parameters. For example, with n = 2 and kFreqLow
    // = 200, the bands become [floor, 200] and [200, ceiling].
    const float rebuilt[3][6] = {{kBandFloorHz, kBandCeilingHz, 0, 0, 0, 0},
                                 {kBandFloorHz, fl, fl, kBandCeilingHz, 0, 0},
                                 {kBandFloorHz, fl, fl, fh, fh, kBandCeilingHz}};
    std::copy(std::begin(rebuilt[n - 1]), std::end(rebuilt[n - 1]), edges);
  }
  // Every slot is reset first, so bands past n hold default values.
  for (QBBand& b : out) b = QBBand{};
  for (int i = 0; i < n; ++i) {
    out[i].freqLo = edges[2 * i];
    out[i].freqHi = edges[2 * i + 1];
    out[i].thresholdDb = static_cast<float>(params[kThreshLow + i]);
    out[i].ratio = static_cast<float>(params[kRatioLow + i]);
    out[i].enabled = layout.enabled[i] ? 1 : 0;
  }
  return n;
}

ParamEdits HpLpParamsFromGroup(const QBHpLpGroup& g) noexcept {
  ParamEdits e;
  // In nonFinite, bit 0 marks hpHz and bit 1 marks lpHz. In the controls group, bits 0, 1 and 2
  // mark attack, release and makeup.
  if (!(g.nonFinite & 1u)) e.Add(kHP, ClampToRange(kHP, g.hpHz));
  if (!(g.nonFinite & 2u)) e.Add(kLP, ClampToRange(kLP, g.lpHz));
  return e;
}

ParamEdits ControlParamsFromGroup(const QBControlsGroup& g) noexcept {
  ParamEdits e;
  if (!(g.nonFinite & 1u)) e.Add(kAttack, ClampToRange(kAttack, g.attackMs));
  if (!(g.nonFinite & 2u)) e.Add(kRelease, ClampToRange(kRelease, g.releaseMs));
  if (!(g.nonFinite & 4u)) e.Add(kMakeup, ClampToRange(kMakeup, g.makeupDb));
  return e;
}

}  // namespace qb
