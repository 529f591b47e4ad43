#pragma once
// The editor analyser's transform: magnitudes of the 2048-point DFT of a
// windowed frame. Kept behind this header so the editor never sees the FFT
// library.
//
// Threads: construction plans the transform and must not run on the audio
// thread; Magnitudes() runs on one thread at a time (the editor's), allocates
// nothing and takes no lock.

#include <memory>

#include "core/DisplayBands.h"

namespace qb {

class AnalyserTransform {
 public:
  AnalyserTransform();
  ~AnalyserTransform();
  AnalyserTransform(const AnalyserTransform&) = delete;
  AnalyserTransform& operator=(const AnalyserTransform&) = delete;

  // out[k] = |X[k]| of the plain DFT X[k] = sum frame[n] e^(-2 pi i k n / 2048),
  // k = 0..1023. frame is used as scratch. All zeros when planning failed.
  void Magnitudes(float (&frame)[kAnalyzerFftSize], float (&out)[kAnalyzerBins]) noexcept;

 private:
  struct Plan;
  std::unique_ptr<Plan> plan;
};

}  // namespace qb
