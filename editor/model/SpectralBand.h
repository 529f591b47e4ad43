#pragma once
// The editor's bands: one to three contiguous frequency bands laid over the
// analyser, each with its own threshold, ratio and on/off state, for the own
// instance and for the paired one.
//
// Plain data; the editor model guards the lists with its uiMutex.

#include <cstdint>

#include "registry/RegistryLayout.h"

namespace qb {

struct SpectralBand {
  float freqLo = 20.0f;       // lower edge, Hz
  float freqHi = 20000.0f;    // upper edge, Hz
  bool enabled = true;        // ducks when true
  float ratio = 4.0f;         // n:1
  float thresholdDb = -20.0f; // the peer level above it triggers ducking
};

// At most kMaxBands bands; entries at and beyond count keep whatever they
// held (the sort and the mapping never read them).
struct BandList {
  SpectralBand bands[kMaxBands] = {};
  int count = 0;

  SpectralBand& operator[](int i) noexcept { return bands[i]; }
  const SpectralBand& operator[](int i) const noexcept { return bands[i]; }
  SpectralBand& last() noexcept { return bands[count - 1]; }
};

// The registry record of a band carries the same values in another order;
// these copy field by field (enabled stored as 0/1, padding zero).
QBBand ToRegistryBand(const SpectralBand& band) noexcept;
SpectralBand FromRegistryBand(const QBBand& band) noexcept;

// The first min(count, 3) bands as registry records; returns that count.
int ToRegistryBands(const BandList& list, QBBand (&out)[kMaxBands]) noexcept;

}  // namespace qb
