#pragma once
// Registry settings groups <-> the plug-in's parameters. The one place that
// decides how a band group of one, two or three bands becomes the eight band
// parameters (two crossovers, three thresholds, three ratios) and the
// enabled flags, and how a band layout and the parameters become a band
// group again; also the high/low-pass and controls groups.
//
// Pure functions on plain records: no lock, no allocation, safe on the audio
// thread.
//
// Crossovers, high/low-pass and controls are limited to their parameters'
// ranges here; thresholds and ratios are passed on as stored (the host
// parameter constrains them, the processing target takes them as they are).

#include <cstdint>

#include "registry/ParameterTable.h"
#include "registry/RegistryLayout.h"
#include "registry/SlotGroups.h"

namespace qb {

// New parameter values taken from a group. Fields the group held as
// non-finite give no edit, so the parameter keeps its value.
struct ParamEdits {
  struct Edit {
    int param;
    double value;
  };
  Edit edits[kNumParams];
  int count = 0;

  void Add(int param, double value) noexcept { edits[count++] = {param, value}; }
  const Edit* begin() const noexcept { return edits; }
  const Edit* end() const noexcept { return edits + count; }
};

// The band layout as the state chunk keeps it: how many bands, their edges
// (lo0, hi0, lo1, hi1, lo2, hi2; 0..0 marks a band whose edges are rebuilt
// from the crossovers) and which bands duck.
struct BandLayout {
  int32_t count = 1;
  float freqs[6] = {kBandFloorHz, kBandCeilingHz, 0.0f, 0.0f, 0.0f, 0.0f};
  bool enabled[3] = {true, true, true};
};

// What the band parameters taken from a group are for.
enum class BandParamUse {
  // The audio path adopting a group: every band parameter is set. Those
  // beyond the group's bands take its last band's threshold and ratio.
  Processing,
  // Saving: only the group's own bands set their thresholds and ratios.
  Saving,
};
// Either way a band keeps its ratio as stored, also while it is disabled:
// whether it ducks is carried by the band-enabled flags (a disabled band
// processes with ratio 1), so enabling it again brings back the user's ratio.

// The band of a group (or layout) of count bands that feeds engine band
// engineBand (0 low, 1 mid, 2 high): engine bands beyond the count take the
// last band.
inline int BandOfEngineBand(int engineBand, int count) noexcept {
  const int last = (count < 1 ? 1 : (count > kMaxBands ? kMaxBands : count)) - 1;
  return engineBand < last ? engineBand : last;
}

// Band group -> band parameters. One band spans the whole range (crossovers
// at the floor and the ceiling); with two, band 0's upper edge is the low
// crossover and the high crossover rests on the ceiling; with three, bands 0
// and 1 give both. No edits for a group without bands.
ParamEdits BandParamsFromGroup(const QBBandGroup& group, BandParamUse use) noexcept;

// Band group -> layout: count, edges (a band with a non-finite edge as
// 0..0) and enables (bands beyond the count enabled).
BandLayout BandLayoutFromGroup(const QBBandGroup& group) noexcept;

// Layout and parameters -> band group entries, returns the count (1..3).
// Edges from the layout when every band in it is well formed (lo < hi),
// otherwise rebuilt from the crossover parameters; threshold and ratio of
// band i from the i-th threshold and ratio parameters; enables from the
// layout.
int BandsFromParams(const BandLayout& layout, const ParamValues& params, QBBand (&out)[kMaxBands]) noexcept;

ParamEdits HpLpParamsFromGroup(const QBHpLpGroup& group) noexcept;
ParamEdits ControlParamsFromGroup(const QBControlsGroup& group) noexcept;

}  // namespace qb
