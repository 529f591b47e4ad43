/*
 * Converts bands between the editor's struct and the registry record, one field at a time.
 */
#include "editor/model/SpectralBand.h"

#include <algorithm>

namespace qb {

QBBand ToRegistryBand(const SpectralBand& band) noexcept {
  QBBand out{};
  out.freqLo = band.freqLo;
  out.freqHi = band.freqHi;
  out.thresholdDb = band.thresholdDb;
  out.ratio = band.ratio;
  out.enabled = band.enabled ? 1 : 0;
  return out;
}

SpectralBand FromRegistryBand(const QBBand& band) noexcept {
  SpectralBand out;
  out.freqLo = band.freqLo;
  out.freqHi = band.freqHi;
  out.enabled = band.enabled != 0;
  out.ratio = band.ratio;
  out.thresholdDb = band.thresholdDb;
  return out;
}

int ToRegistryBands(const BandList& list, QBBand (&out)[kMaxBands]) noexcept {
  const int n = std::clamp(list.count, 0, kMaxBands);
  // Every slot is written: slots from n on become zeroed records, so out carries no stale bands; a
  // count of 5 writes 3 records and returns 3.
  for (int i = 0; i < kMaxBands; ++i) out[i] = i < n ? ToRegistryBand(list[i]) : QBBand{};
  return n;
}

}  // namespace qb
