#pragma once
// The editor's analysis of its own instance's output: samples the audio
// thread leaves in a ring become a smoothed 256-point display spectrum.
//
// The ring is a single-producer single-consumer queue: the audio thread
// stores samples, then advances the write counter (release); the editor
// reads the write counter (acquire), then the samples, and alone advances the
// read counter. Both counters run on and wrap around 2^32; only their
// difference counts.

#include <atomic>
#include <cstdint>

#include "core/AnalyserTransform.h"
#include "core/DisplayBands.h"

namespace qb {

inline constexpr int kAnalyserRingSize = 8192;
inline constexpr int kAnalyserHop = 1024;
// A reader further behind than this skips ahead to the newest samples.
inline constexpr int kAnalyserBacklogCap = 3072;

// The audio thread's side of the analyser, as the editor sees it.
struct AnalyserRingView {
  const std::atomic<float>* samples = nullptr;  // kAnalyserRingSize entries
  const std::atomic<int32_t>* writePos = nullptr;
  std::atomic<int32_t>* readPos = nullptr;
};

// Samples written and not yet read (negative counts as none).
int32_t AnalyserBacklog(int32_t writePos, int32_t readPos) noexcept;

// What the analysis keeps from tick to tick. Editor thread only.
struct AnalysisState {
  float frame[kAnalyzerFftSize] = {};  // the last 2048 samples
  float window[kAnalyzerFftSize];      // Hann with the level scale folded in
  float scratch[kAnalyzerFftSize];
  float magnitudes[kAnalyzerBins];
  float binDb[kAnalyzerBins];
  float bandDb[kDisplayBands];
  int32_t pollCount = 0;  // alternates: analysis on every second tick

  AnalysisState() noexcept;
};

class LocalAnalyser {
 public:
  // Plans the transform: not on the audio thread.
  LocalAnalyser() = default;

  // One poll tick: on every second call drains the ring in hops of 1024
  // (after capping the backlog at 3072) and updates the bin and band levels;
  // on every call copies the band levels into spectrum. Returns the number of
  // hops analysed. No allocation, no lock.
  int Tick(const AnalyserRingView& ring, const DisplayBandTable& bands, float (&spectrum)[kDisplayBands]) noexcept;

  const AnalysisState& State() const noexcept { return state; }

 private:
  void AnalyseHop(const AnalyserRingView& ring, int32_t readPos) noexcept;

  AnalysisState state;
  AnalyserTransform transform;
};

}  // namespace qb
