#pragma once
// The feed of the editor's analyser: the audio thread appends the mono mix of
// the output to a ring; the editor reads the newest samples, windows them and
// keeps its analysis (per-bin and per-display-band levels) here, so an editor
// that closes and opens again continues where it was.
//
// Positions count samples since construction as unsigned 32-bit values and
// wrap (after about a day at 48 kHz) without harm: the ring index is the low
// bits, and distances are taken modulo 2^32.

#include <atomic>
#include <cstdint>

#include "core/DisplayBands.h"

namespace qb {

class AnalyserFeed {
 public:
  static constexpr int kRingSize = 8192;  // a power of two
  static_assert((kRingSize & (kRingSize - 1)) == 0);

  // The analysis the editor drives (its UI thread only).
  struct Analysis {
    float frame[kAnalyzerFftSize] = {};  // windowed samples
    float fft[kAnalyzerFftSize] = {};    // transform output
    float binDb[kAnalyzerBins];          // level per transform bin
    float bandDb[kDisplayBands];         // level per display band
    uint32_t pollCount = 0;              // editor polls so far (wraps)
  };

  AnalyserFeed();
  AnalyserFeed(const AnalyserFeed&) = delete;
  AnalyserFeed& operator=(const AnalyserFeed&) = delete;

  /// Main thread, host not processing: the rate of the fed signal; rebuilds
  /// the display band table.
  void Reset(float sampleRate) noexcept;
  /// Audio thread: appends the mean of the first two of nOut output
  /// channels (the first alone when there is one; silence when none).
  void Feed(const double* const* outputs, int nFrames, int nOut) noexcept;

  // ---- Reader side (the editor) --------------------------------------------

  /// Samples fed so far (wrapping); the samples before it are in the ring.
  uint32_t WritePosition() const noexcept { return writePos.load(std::memory_order_acquire); }
  /// Where the editor's reading has got to (wrapping); the editor's own.
  uint32_t ReadPosition() const noexcept { return readPos.load(std::memory_order_relaxed); }
  void SetReadPosition(uint32_t position) noexcept { readPos.store(position, std::memory_order_relaxed); }
  /// The sample fed at position (valid while fewer than kRingSize samples
  /// have been fed since).
  float Sample(uint32_t position) const noexcept {
    return ring[position & (kRingSize - 1)].load(std::memory_order_relaxed);
  }
  /// Copies the newest count samples (count <= kRingSize), oldest first, into
  /// out; returns the write position they end at.
  uint32_t CopyNewest(float* out, int count) const noexcept;

  float SampleRate() const noexcept { return sampleRate; }
  const DisplayBandTable& Bands() const noexcept { return bands; }
  const float (&Window() const noexcept)[kAnalyzerFftSize] { return window; }
  Analysis& State() noexcept { return analysis; }

 private:
  // Written by the audio thread; read by the editor.
  std::atomic<float> ring[kRingSize];
  std::atomic<uint32_t> writePos{0};
  // The editor's.
  std::atomic<uint32_t> readPos{0};
  // Main thread (construction, reset); read by the editor.
  float sampleRate = 44100.0f;
  DisplayBandTable bands;
  float window[kAnalyzerFftSize];
  // The editor's UI thread.
  Analysis analysis;
};

}  // namespace qb
