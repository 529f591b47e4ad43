/*
 * AnalyseHop keeps a sliding frame: each call drops the oldest 1024 samples, appends the new hop,
 * and transforms a windowed copy, so frame and binDb must persist between calls.
 */
#include "editor/model/LocalAnalyser.h"

namespace qb {

void AnalyseHop(float (&frame)[kAnalyzerFftSize], const float (&hop)[kAnalyserHop],
                const float (&window)[kAnalyzerFftSize], float (&scratch)[kAnalyzerFftSize],
                AnalyserTransform& transform, float (&binDb)[kAnalyzerBins]) noexcept {
  // memmove because the source and destination ranges overlap.
  std::memmove(frame, frame + kAnalyserHop, sizeof(float) * (kAnalyzerFftSize - kAnalyserHop));
  std::memcpy(frame + (kAnalyzerFftSize - kAnalyserHop), hop, sizeof hop);
  for (int i = 0; i < kAnalyzerFftSize; ++i) scratch[i] = frame[i] * window[i];
  float magnitudes[kAnalyzerBins];
  transform.Magnitudes(scratch, magnitudes);
  for (int k = 0; k < kAnalyzerBins; ++k) binDb[k] = SmoothBinDb(binDb[k], magnitudes[k]);
}

}  // namespace qb
