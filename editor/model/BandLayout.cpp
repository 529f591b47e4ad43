/*
 * Keeps a band list ordered and gap-free. SortBands orders it, makes neighbours share an edge and
 * pins the outer edges to the clamped high-pass and low-pass.
 */
#include "editor/model/BandLayout.h"

#include <algorithm>

#include "registry/ParameterTable.h"

namespace qb {

float ClampOuterLowHz(double hpHz) noexcept { return static_cast<float>(ClampToRange(kHP, hpHz)); }
float ClampOuterHighHz(double lpHz) noexcept { return static_cast<float>(ClampToRange(kLP, lpHz)); }

void SortBands(BandList& list, double hpHz, double lpHz) noexcept {
  // Counts above kMaxBands are treated as kMaxBands, so the loops never leave the array.
  const int n = std::min(list.count, kMaxBands);
  if (n <= 0) return;
  for (int i = 1; i < n; ++i) {
    const SpectralBand moving = list[i];
    int j = i;
    for (; j > 0 && list[j - 1].freqLo > moving.freqLo; --j) list[j] = list[j - 1];
    list[j] = moving;
  }
  for (int i = 0; i + 1 < n; ++i) {
    // Example: freqHi 500 and next freqLo 600 both become 550; overlapping edges 700 and 600
    // become 650.
    const float shared = (list[i].freqHi + list[i + 1].freqLo) * 0.5f;
    list[i].freqHi = shared;
    list[i + 1].freqLo = shared;
  }
  list[0].freqLo = ClampOuterLowHz(hpHz);
  list[n - 1].freqHi = ClampOuterHighHz(lpHz);
}

}  // namespace qb
