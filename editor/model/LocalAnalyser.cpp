#include "editor/model/LocalAnalyser.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "editor/model/SpectrumMath.h"

namespace qb {

int32_t AnalyserBacklog(int32_t writePos, int32_t readPos) noexcept {
  const int32_t ahead = static_cast<int32_t>(static_cast<uint32_t>(writePos) - static_cast<uint32_t>(readPos));
  return std::max(ahead, 0);
}

AnalysisState::AnalysisState() noexcept {
  BuildAnalyzerWindow(window);
  std::fill(std::begin(binDb), std::end(binDb), kFloorDb);
  std::fill(std::begin(bandDb), std::end(bandDb), kFloorDb);
}

int LocalAnalyser::Tick(const AnalyserRingView& ring, const DisplayBandTable& bands,
                        float (&spectrum)[kDisplayBands]) noexcept {
  int hops = 0;
  if (state.pollCount <= 0) {
    ++state.pollCount;
  } else if (ring.samples && ring.writePos && ring.readPos) {
    state.pollCount = 0;
    // Samples arriving while the loop runs add hops, but never more than the
    // ring holds: a producer that keeps pace cannot hold the editor here.
    for (int guard = 0; guard < kAnalyserRingSize / kAnalyserHop; ++guard) {
      const int32_t w = ring.writePos->load(std::memory_order_acquire);
      int32_t r = ring.readPos->load(std::memory_order_relaxed);
      const int32_t ahead = static_cast<int32_t>(static_cast<uint32_t>(w) - static_cast<uint32_t>(r));
      if (ahead > kAnalyserBacklogCap || ahead < 0) {
        // Too far behind (or a counter out of step): keep the newest samples.
        r = static_cast<int32_t>(static_cast<uint32_t>(w) - kAnalyserBacklogCap);
        ring.readPos->store(r, std::memory_order_relaxed);
      } else if (ahead < kAnalyserHop) {
        break;
      }
      AnalyseHop(ring, r);
      ring.readPos->store(static_cast<int32_t>(static_cast<uint32_t>(r) + kAnalyserHop), std::memory_order_relaxed);
      ++hops;
    }
    UpdateDisplayBands(state.binDb, bands, state.bandDb);
  } else {
    state.pollCount = 0;
  }
  std::memcpy(spectrum, state.bandDb, sizeof spectrum);
  return hops;
}

void LocalAnalyser::AnalyseHop(const AnalyserRingView& ring, int32_t readPos) noexcept {
  std::memmove(state.frame, state.frame + kAnalyserHop, sizeof(float) * kAnalyserHop);
  const uint32_t start = static_cast<uint32_t>(readPos);
  for (int k = 0; k < kAnalyserHop; ++k)
    state.frame[kAnalyserHop + k] =
        ring.samples[(start + static_cast<uint32_t>(k)) & (kAnalyserRingSize - 1)].load(std::memory_order_relaxed);
  for (int i = 0; i < kAnalyzerFftSize; ++i) state.scratch[i] = state.frame[i] * state.window[i];
  transform.Magnitudes(state.scratch, state.magnitudes);
  for (int k = 0; k < kAnalyzerBins; ++k) state.binDb[k] = SmoothBinDb(state.binDb[k], state.magnitudes[k]);
}

}  // namespace qb
