#pragma once
// The editor's analysis of its own instance's output: samples the audio
// thread leaves in a ring become a smoothed 256-point display spectrum.
//
// The ring is a single-producer single-consumer queue: the audio thread
// stores samples, then advances the write position (release); the editor
// reads the write position (acquire), then the samples, and alone advances
// the read position. Positions are unsigned 32-bit counts that wrap; only
// their difference counts.
//
// The analysis state lives with the feed (it outlives an editor that closes
// and opens again); this class drives it and owns the transform.

#include <cstdint>
#include <cstring>

#include "core/AnalyserTransform.h"
#include "core/DisplayBands.h"
#include "editor/model/SpectrumMath.h"

namespace qb {

inline constexpr int kAnalyserRingSize = 8192;
inline constexpr int kAnalyserHop = 1024;
// A reader further behind than this skips ahead to the newest samples.
inline constexpr int kAnalyserBacklogCap = 3072;

// Samples written and not yet read; a reader ahead of the writer (a counter
// out of step) counts as further behind than any cap.
inline uint32_t AnalyserBacklog(uint32_t writePos, uint32_t readPos) noexcept { return writePos - readPos; }


// One analysed hop: the frame's history shifted and extended by 1024 new
// samples, windowed into scratch, transformed, and smoothed into binDb.
void AnalyseHop(float (&frame)[kAnalyzerFftSize], const float (&hop)[kAnalyserHop],
                const float (&window)[kAnalyzerFftSize], float (&scratch)[kAnalyzerFftSize],
                AnalyserTransform& transform, float (&binDb)[kAnalyzerBins]) noexcept;

class LocalAnalyser {
 public:
  // Plans the transform: not on the audio thread.
  LocalAnalyser() = default;

  // One poll tick. On every second call: caps the backlog at 3072 samples,
  // analyses hops of 1024 while that many are waiting, and updates the
  // display bands; on every call copies the band levels into spectrum.
  // Returns the number of hops analysed. No allocation, no lock.
  //
  // Feed: WritePosition(), ReadPosition(), SetReadPosition(p), Sample(p),
  // Window(), Bands() and State(), whose analysis has frame, fft, binDb,
  // bandDb and pollCount.
  template <class Feed>
  int Tick(Feed& feed, float (&spectrum)[kDisplayBands]) noexcept {
    auto& state = feed.State();
    int hops = 0;
    if ((state.pollCount++ & 1u) != 0) {
      // Samples arriving while the loop runs add hops, but never more than
      // the ring holds: a producer that keeps pace cannot hold the editor.
      for (int guard = 0; guard < kAnalyserRingSize / kAnalyserHop; ++guard) {
        const uint32_t w = feed.WritePosition();
        uint32_t r = feed.ReadPosition();
        if (AnalyserBacklog(w, r) > static_cast<uint32_t>(kAnalyserBacklogCap)) {
          r = w - static_cast<uint32_t>(kAnalyserBacklogCap);
          feed.SetReadPosition(r);
        }
        if (AnalyserBacklog(w, r) < static_cast<uint32_t>(kAnalyserHop)) break;
        float hop[kAnalyserHop];
        for (int k = 0; k < kAnalyserHop; ++k) hop[k] = feed.Sample(r + static_cast<uint32_t>(k));
        feed.SetReadPosition(r + static_cast<uint32_t>(kAnalyserHop));
        AnalyseHop(state.frame, hop, feed.Window(), state.fft, transform, state.binDb);
        ++hops;
      }
      UpdateDisplayBands(state.binDb, feed.Bands(), state.bandDb);
    }
    std::memcpy(spectrum, state.bandDb, sizeof spectrum);
    return hops;
  }

 private:
  AnalyserTransform transform;
};

}  // namespace qb
