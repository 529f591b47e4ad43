#include "core/AnalyserTransform.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "core/engine/RealFft.h"

namespace qb {

struct AnalyserTransform::Plan {
  RealFft fft;
  bool ready = false;
};

AnalyserTransform::AnalyserTransform() : plan(std::make_unique<Plan>()) {
  plan->ready = plan->fft.prepare(kAnalyzerFftSize);
}

AnalyserTransform::~AnalyserTransform() = default;

void AnalyserTransform::Magnitudes(float (&frame)[kAnalyzerFftSize], float (&out)[kAnalyzerBins]) noexcept {
  if (!plan->ready) {
    std::fill(std::begin(out), std::end(out), 0.0f);
    return;
  }
  plan->fft.forward(frame);
  // The engine's transform gives twice the DFT; pair 0 carries DC (real part)
  // and Nyquist (imaginary part), of which bin 0 is DC alone.
  const int* position = plan->fft.permutation();
  out[0] = 0.5f * std::fabs(frame[2 * position[0]]);
  for (int k = 1; k < kAnalyzerBins; ++k) {
    const float re = frame[2 * position[k]];
    const float im = frame[2 * position[k] + 1];
    out[k] = 0.5f * std::sqrt(re * re + im * im);
  }
}

}  // namespace qb
