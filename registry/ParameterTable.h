#pragma once
// The fourteen parameters: names, units, ranges and defaults, in index order.
// The index is also the parameter's id in both formats. The registry's
// settings groups carry these values between instances, so the table lives
// with them; the plug-in creates its host parameters from it. Every clamp
// and default elsewhere comes from here.

namespace qb {

enum EParam {
  kFreqLow = 0,
  kFreqHigh,
  kThreshLow,
  kThreshMid,
  kThreshHigh,
  kRatioLow,
  kRatioMid,
  kRatioHigh,
  kAttack,
  kRelease,
  kMakeup,
  kLinkSlot,
  kHP,
  kLP,
  kNumParams
};

struct ParamSpec {
  const char* name;
  const char* label;
  bool isInt;
  double defaultValue;
  double minValue;
  double maxValue;
  double step;
};

inline constexpr ParamSpec kParamSpecs[kNumParams] = {
    {"FreqLow", "Hz", false, 200.0, 20.0, 2000.0, 1.0},
    {"FreqHigh", "Hz", false, 5000.0, 500.0, 20000.0, 1.0},
    {"ThreshLow", "dB", false, -20.0, -60.0, 0.0, 0.1},
    {"ThreshMid", "dB", false, -20.0, -60.0, 0.0, 0.1},
    {"ThreshHigh", "dB", false, -20.0, -60.0, 0.0, 0.1},
    {"RatioLow", ":1", false, 4.0, 1.0, 20.0, 0.1},
    {"RatioMid", ":1", false, 4.0, 1.0, 20.0, 0.1},
    {"RatioHigh", ":1", false, 4.0, 1.0, 20.0, 0.1},
    {"Attack", "ms", false, 10.0, 0.1, 300.0, 0.1},
    {"Release", "ms", false, 100.0, 5.0, 2000.0, 1.0},
    {"Makeup", "dB", false, 0.0, -12.0, 24.0, 0.1},
    {"LinkSlot", "", true, 0.0, 0.0, 4.0, 1.0},
    {"HP", "Hz", false, 20.0, 20.0, 1000.0, 1.0},
    {"LP", "Hz", false, 20000.0, 1000.0, 20000.0, 1.0},
};

constexpr double ParamDefault(int paramIdx) { return kParamSpecs[paramIdx].defaultValue; }

// v limited to the parameter's range (NaN stays NaN: callers pass finite values).
constexpr double ClampToRange(int paramIdx, double v) {
  const ParamSpec& s = kParamSpecs[paramIdx];
  return v < s.minValue ? s.minValue : (v > s.maxValue ? s.maxValue : v);
}

// The outer edges of the band layout: the lowest crossover's floor and the
// highest one's ceiling. One band spans them; the crossovers of a layout
// with fewer bands rest on them.
inline constexpr float kBandFloorHz = static_cast<float>(kParamSpecs[kFreqLow].minValue);
inline constexpr float kBandCeilingHz = static_cast<float>(kParamSpecs[kFreqHigh].maxValue);

// Every parameter value at once, by index (a snapshot taken off the audio thread).
struct ParamValues {
  double v[kNumParams];
  double operator[](int paramIdx) const { return v[paramIdx]; }
};

}  // namespace qb
