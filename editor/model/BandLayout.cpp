#include "editor/model/BandLayout.h"

#include <algorithm>

#include "core/Parameters.h"

namespace qb {

namespace {

constexpr float kLowestHz = 20.0f;
constexpr float kHighestHz = 20000.0f;

float ClampToParam(double value, int paramIdx) noexcept {
  const ParamSpec& spec = kParamSpecs[paramIdx];
  return static_cast<float>(std::clamp(value, spec.minValue, spec.maxValue));
}

}  // namespace

float ClampOuterLowHz(double hpHz) noexcept { return ClampToParam(hpHz, kHP); }
float ClampOuterHighHz(double lpHz) noexcept { return ClampToParam(lpHz, kLP); }

bool PersistedLayoutValid(int storedCount, const float (&freqs)[2 * kMaxBands]) noexcept {
  const int checked = std::clamp(storedCount, 1, kMaxBands);
  for (int i = 0; i < checked; ++i)
    if (!(freqs[2 * i] < freqs[2 * i + 1])) return false;
  return true;
}

BandList BuildInitialBands(const InitialBandSource& source) noexcept {
  BandList list;
  list.count = std::clamp(source.storedCount, 1, kMaxBands);
  const int n = list.count;
  if (PersistedLayoutValid(source.storedCount, source.freqs)) {
    for (int i = 0; i < n; ++i) {
      list[i].freqLo = source.freqs[2 * i];
      list[i].freqHi = source.freqs[2 * i + 1];
    }
  } else {
    // Crossovers as they are, even out of order: the user's next edit sorts.
    const float edges[kMaxBands + 1] = {
        kLowestHz, static_cast<float>(std::clamp<double>(source.freqLow, kLowestHz, kHighestHz)),
        static_cast<float>(std::clamp<double>(source.freqHigh, kLowestHz, kHighestHz)), kHighestHz};
    // n bands use the first n - 1 crossovers, then the top edge.
    for (int i = 0; i < n; ++i) {
      list[i].freqLo = edges[i];
      list[i].freqHi = i == n - 1 ? kHighestHz : edges[i + 1];
    }
  }
  for (int i = 0; i < n; ++i) {
    list[i].enabled = source.enabled[i];
    list[i].thresholdDb = static_cast<float>(source.thresholdsDb[i]);
    list[i].ratio = static_cast<float>(source.ratios[i]);
  }
  return list;
}

void SortBands(BandList& list, double hpHz, double lpHz) noexcept {
  const int n = std::min(list.count, kMaxBands);
  if (n <= 0) return;
  for (int i = 1; i < n; ++i) {
    const SpectralBand moving = list[i];
    int j = i;
    for (; j > 0 && list[j - 1].freqLo > moving.freqLo; --j) list[j] = list[j - 1];
    list[j] = moving;
  }
  for (int i = 0; i + 1 < n; ++i) {
    const float shared = (list[i].freqHi + list[i + 1].freqLo) * 0.5f;
    list[i].freqHi = shared;
    list[i + 1].freqLo = shared;
  }
  list[0].freqLo = ClampOuterLowHz(hpHz);
  list[n - 1].freqHi = ClampOuterHighHz(lpHz);
}

}  // namespace qb
