// The editor's analyser: levels of a known sine, the backlog rules of the
// sample ring, counters that wrap, the display band tables, and the paired
// instance's curve.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <memory>
#include <vector>

#include "core/DisplayBands.h"
#include "editor/model/LocalAnalyser.h"
#include "editor/model/SpectrumMath.h"

namespace {

using qb::kAnalyzerBins;
using qb::kDisplayBands;

// A feed as the plug-in keeps it: the audio thread's ring, written the way
// the audio path does, and the analysis state. Positions may start anywhere.
struct TestFeed {
  // Working state for one analysis: frame and transform buffers, per-bin and per-band levels in
  // dB, and a poll counter.
  struct Analysis {
    float frame[qb::kAnalyzerFftSize] = {};
    float fft[qb::kAnalyzerFftSize] = {};
    float binDb[kAnalyzerBins];
    float bandDb[kDisplayBands];
    uint32_t pollCount = 0;
  };
  // A ring of single-sample atomics indexed through a mask of kAnalyserRingSize − 1, so the size
  // must be a power of two; both positions are free-running 32-bit counters that wrap.
  std::atomic<float> samples[qb::kAnalyserRingSize];
  std::atomic<uint32_t> writePos{0};
  std::atomic<uint32_t> readPos{0};
  float window[qb::kAnalyzerFftSize];
  qb::DisplayBandTable bands;
  Analysis analysis;

  // Both positions start at the same value, so the backlog begins at zero wherever the counters
  // sit.
  explicit TestFeed(float sampleRate, uint32_t start = 0) {
    for (auto& s : samples) s.store(0.0f);
    writePos.store(start);
    readPos.store(start);
    qb::BuildAnalyzerWindow(window);
    qb::BuildDisplayBands(sampleRate, bands);
    // Levels start on the floor, so the smoothing rises from the floor and not from zero.
    std::fill(std::begin(analysis.binDb), std::end(analysis.binDb), qb::kFloorDb);
    std::fill(std::begin(analysis.bandDb), std::end(analysis.bandDb), qb::kFloorDb);
  }
  void Write(const std::vector<float>& block) {
    uint32_t pos = writePos.load();
    // Every sample is stored before writePos moves; this release store pairs with the acquire in
    // WritePosition, so a reader that sees the new position also sees the samples.
    for (float v : block) samples[pos++ & (qb::kAnalyserRingSize - 1)].store(v);
    writePos.store(pos, std::memory_order_release);
  }
  // The unread count as qb::AnalyserBacklog computes it from the two positions.
  uint32_t Backlog() const { return qb::AnalyserBacklog(writePos.load(), readPos.load()); }

  // The reader side, as the editor sees the plug-in's feed.
  uint32_t WritePosition() const { return writePos.load(std::memory_order_acquire); }
  uint32_t ReadPosition() const { return readPos.load(); }
  void SetReadPosition(uint32_t p) { readPos.store(p); }
  float Sample(uint32_t p) const { return samples[p & (qb::kAnalyserRingSize - 1)].load(); }
  const float (&Window() const)[qb::kAnalyzerFftSize] { return window; }
  const qb::DisplayBandTable& Bands() const { return bands; }
  Analysis& State() { return analysis; }
};

// phase carries over between calls, so consecutive blocks continue a single unbroken sine.
std::vector<float> Sine(double hz, double sampleRate, int n, int64_t& phase) {
  std::vector<float> out(n);
  for (int i = 0; i < n; ++i, ++phase) out[i] = static_cast<float>(std::sin(2.0 * M_PI * hz * phase / sampleRate));
  return out;
}

qb::DisplayBandTable Bands(float sampleRate) {
  qb::DisplayBandTable t;
  qb::BuildDisplayBands(sampleRate, t);
  return t;
}

struct SineCase {
  double sampleRate;
  double hz;
  double expectedDb;
  double tolerance;
};

class SineLevel : public ::testing::TestWithParam<SineCase> {};

TEST_P(SineLevel, FullScaleSineReadsAboutMinus18DbInItsBin) {
  const SineCase c = GetParam();
  auto feed = std::make_unique<TestFeed>(static_cast<float>(c.sampleRate));
  auto analyser = std::make_unique<qb::LocalAnalyser>();
  const qb::DisplayBandTable& table = feed->bands;
  float spectrum[kDisplayBands];
  int64_t phase = 0;
  // 40 ticks of 735 samples each feed 29400 samples in all.
  for (int tick = 0; tick < 40; ++tick) {
    feed->Write(Sine(c.hz, c.sampleRate, 735, phase));
    analyser->Tick(*feed, spectrum);
  }
  // At 40960 Hz a 1000 Hz tone lands exactly on bin 1000 × 2048 / 40960 = 50; at 44100 Hz it falls
  // at 46.4, which rounds to bin 46.
  const int bin = static_cast<int>(std::lround(c.hz * qb::kAnalyzerFftSize / c.sampleRate));
  const float* binDb = feed->analysis.binDb;
  EXPECT_NEAR(binDb[bin], c.expectedDb, c.tolerance);
  // The bin twenty above the tone must read more than 40 dB lower.
  EXPECT_LT(binDb[bin + 20], binDb[bin] - 40.0f) << "leakage stays near the tone";
  // The display band holding the tone is the loudest point of the curve.
  int loudest = 0;
  for (int j = 1; j < kDisplayBands; ++j)
    if (spectrum[j] > spectrum[loudest]) loudest = j;
  // The loudest band's half-open range [lo, hi) must reach the tone's bin, with one bin of slack
  // at the low end.
  EXPECT_LE(table.lo[loudest], bin + 1);
  EXPECT_GE(table.hi[loudest], bin);
}

// The second case expects the midpoint of the between-bin loss, and its tolerance covers a loss
// from 0 to 1.5 dB.
INSTANTIATE_TEST_SUITE_P(Cases, SineLevel,
                         ::testing::Values(
                             // 2048 / 4 / 4096 = 0.125: -18.06 dB when the tone sits on a bin.
                             SineCase{40960.0, 1000.0, -18.06, 0.05},
                             // Between bins the Hann window loses up to 1.42 dB.
                             SineCase{44100.0, 1000.0, -18.06 - 0.75, 0.75}));

// Hops are 1024 samples apart (1500 − 1024 = 476 in the next test). 10000 samples hold nine hops,
// but only three are analysed, and the read position then jumps to the write position, dropping
// the rest.
TEST(Backlog, TenThousandSamplesAreCappedToThreeHops) {
  auto ring = std::make_unique<TestFeed>(44100.0f);
  qb::LocalAnalyser analyser;
  float spectrum[kDisplayBands];
  ring->Write(std::vector<float>(10000, 0.25f));
  EXPECT_EQ(analyser.Tick(*ring, spectrum), 0) << "first tick only advances the phase";
  EXPECT_EQ(ring->Backlog(), 10000u);
  EXPECT_EQ(analyser.Tick(*ring, spectrum), 3);
  EXPECT_EQ(ring->Backlog(), 0u);
  EXPECT_EQ(ring->readPos.load(), 10000u);
}

TEST(Backlog, FifteenHundredSamplesGiveOneHopAndLeave476) {
  auto ring = std::make_unique<TestFeed>(44100.0f);
  qb::LocalAnalyser analyser;
  float spectrum[kDisplayBands];
  // An empty first tick uses up the skipped phase, so the write below is analysed on the very next
  // tick.
  analyser.Tick(*ring, spectrum);
  ring->Write(std::vector<float>(1500, 0.25f));
  EXPECT_EQ(analyser.Tick(*ring, spectrum), 1);
  EXPECT_EQ(ring->Backlog(), 476u);
  // Analysis runs on every second tick only.
  ring->Write(std::vector<float>(600, 0.25f));
  // 476 + 600 = 1076 samples wait through the skipped tick; the next tick takes one hop and leaves
  // 1076 − 1024 = 52.
  EXPECT_EQ(analyser.Tick(*ring, spectrum), 0);
  EXPECT_EQ(ring->Backlog(), 1076u);
  EXPECT_EQ(analyser.Tick(*ring, spectrum), 1);
  EXPECT_EQ(ring->Backlog(), 52u);
}

TEST(Backlog, ReaderAheadOfTheWriterResynchronises) {
  auto ring = std::make_unique<TestFeed>(44100.0f);
  qb::LocalAnalyser analyser;
  float spectrum[kDisplayBands];
  ring->Write(std::vector<float>(4096, 0.25f));
  // readPos 9000 is past writePos 4096, so the plain unsigned difference would be close to 2^32.
  ring->readPos.store(9000u);  // a counter out of step
  analyser.Tick(*ring, spectrum);
  // After the phase tick the analyser resynchronises: it analyses three hops and leaves no
  // backlog.
  EXPECT_EQ(analyser.Tick(*ring, spectrum), 3);
  EXPECT_EQ(ring->Backlog(), 0u);
}

TEST(Backlog, NoAudioKeepsTheCurveOnTheFloor) {
  auto ring = std::make_unique<TestFeed>(48000.0f);
  qb::LocalAnalyser analyser;
  float spectrum[kDisplayBands];
  // With nothing written there is nothing to analyse, so every band stays on the floor it started
  // from.
  for (int tick = 0; tick < 10; ++tick) analyser.Tick(*ring, spectrum);
  for (float v : spectrum) ASSERT_NEAR(v, qb::kFloorDb, 1e-3f);
}

TEST(Counters, CrossingTwoToThe31And32GivesTheSameSpectra) {
  // Feeds given the same signal in the same blocks, with positions that pass
  // 2^31 or 2^32 during the run: every tick's curve is identical.
  for (uint32_t start : {static_cast<uint32_t>(INT32_MAX) - 5000u, UINT32_MAX - 5000u}) {
    auto plain = std::make_unique<TestFeed>(48000.0f, 0u);
    auto wrapping = std::make_unique<TestFeed>(48000.0f, start);
    qb::LocalAnalyser a, b;
    float sa[kDisplayBands], sb[kDisplayBands];
    int64_t phaseA = 0, phaseB = 0;
    for (int tick = 0; tick < 60; ++tick) {
      // n cycles through seven sizes, so hops fall at different offsets within the blocks.
      const int n = 600 + 97 * (tick % 7);
      plain->Write(Sine(3000.0, 48000.0, n, phaseA));
      wrapping->Write(Sine(3000.0, 48000.0, n, phaseB));
      const int hopsA = a.Tick(*plain, sa);
      const int hopsB = b.Tick(*wrapping, sb);
      ASSERT_EQ(hopsA, hopsB) << "tick " << tick;
      // The comparison is exact: wrapped counters must not change even the rounding.
      for (int j = 0; j < kDisplayBands; ++j) ASSERT_EQ(sa[j], sb[j]) << "tick " << tick << " band " << j;
      ASSERT_EQ(plain->Backlog(), wrapping->Backlog());
    }
    // Unsigned subtraction gives the distance travelled even after a wrap.
    EXPECT_LT(wrapping->writePos.load() - start, 100000u) << "passed the boundary";
    // Near 2^32 the position has wrapped below start; near 2^31 it has passed INT32_MAX.
    EXPECT_TRUE(start > UINT32_MAX - 100000u ? wrapping->writePos.load() < start
                                            : wrapping->writePos.load() > static_cast<uint32_t>(INT32_MAX));
    EXPECT_GT(*std::max_element(std::begin(sa), std::end(sa)), -40.0f) << "the signal was analysed at all";
  }
}

// The bin width is 44100 / 2048 = 21.533 Hz, and lo[0] = 1 leaves out bin 0.
TEST(DisplayBands, At44100TheFirstBandIsBinOneAndTheLastEndsBefore929) {
  const qb::DisplayBandTable t = Bands(44100.0f);
  EXPECT_EQ(t.lo[0], 1);
  EXPECT_EQ(t.hi[0], 2);
  EXPECT_EQ(t.hi[kDisplayBands - 1], 929);  // ceil(20000 / 21.533)
  // Every band is a non-empty half-open range [lo, hi) inside 1..kAnalyzerBins, and lower edges
  // never go down from one band to the next.
  for (int j = 0; j < kDisplayBands; ++j) {
    ASSERT_GE(t.lo[j], 1);
    ASSERT_LT(t.lo[j], t.hi[j]);
    ASSERT_LE(t.hi[j], kAnalyzerBins);
    if (j > 0) {
      ASSERT_LE(t.lo[j - 1], t.lo[j]);
    }
  }
}

TEST(DisplayBands, At32000TheBandsEndAtNyquist) {
  const qb::DisplayBandTable t = Bands(32000.0f);
  // 16 kHz is bin 1024 of a 2048-point transform at 32 kHz.
  EXPECT_EQ(t.hi[kDisplayBands - 1], kAnalyzerBins);
  // The top band's centre sits below 16 kHz by the amount the formula gives, within 1 Hz.
  EXPECT_NEAR(t.centre[kDisplayBands - 1], 16000.0f * std::pow(10.0f, -0.5f * (std::log10(16000.0f) - 1.30103f) / 256),
              1.0f);
  EXPECT_EQ(t.lo[0], 1);
  for (int j = 0; j < kDisplayBands; ++j) {
    ASSERT_LT(t.lo[j], t.hi[j]);
    ASSERT_LE(t.hi[j], kAnalyzerBins);
  }
}

TEST(LevelMath, BlendOfEqualBinsIsTheirLevel) {
  float binDb[kAnalyzerBins];
  for (float& v : binDb) v = -30.0f;
  // Equal bins give their own level, whatever the blend weights are.
  EXPECT_NEAR(qb::BlendBandLevel(binDb, 10, 20), -30.0f, 1e-3f);
  // 70 % RMS, 30 % peak: one bin at 0 dB among nine at -100.
  for (float& v : binDb) v = -100.0f;
  binDb[15] = 0.0f;
  // Bins 10 to 19 are ten bins: the mean power is 1/10, so the RMS is sqrt(0.1), or −10 dB, and
  // 0.7 of that is −7 dB; the 0 dB peak adds 0.3 × 0.
  EXPECT_NEAR(qb::BlendBandLevel(binDb, 10, 20), 0.7f * 20.0f * std::log10(std::sqrt(0.1f)), 1e-3f);
  // Empty or out-of-range bands sit on the floor.
  EXPECT_EQ(qb::BlendBandLevel(binDb, 20, 20), qb::kFloorDb);
  // [1024, 1030) starts at or past the last bin, so nothing is left to blend.
  EXPECT_EQ(qb::BlendBandLevel(binDb, 1024, 1030), qb::kFloorDb);
  // A band reaching past the last bin is cut at it.
  for (float& v : binDb) v = -10.0f;
  // [1000, 5000) is read as [1000, 1024).
  EXPECT_NEAR(qb::BlendBandLevel(binDb, 1000, 5000), -10.0f, 1e-3f);
}

TEST(LevelMath, RiseIsFastAndFallIsSlow) {
  // The values fit prev + 0.7 × (target − prev) on a rise (−100 to −30) and a 0.1 step on a fall
  // (0 to −10).
  EXPECT_FLOAT_EQ(qb::BandBallistics(-100.0f, 0.0f), -30.0f);
  EXPECT_FLOAT_EQ(qb::BandBallistics(0.0f, -100.0f), -10.0f);
  // The second argument here is linear: 1 reads as 0 dB and 0 as −100, and the result moves 0.7 of
  // the way in either direction.
  EXPECT_FLOAT_EQ(qb::SmoothBinDb(-100.0f, 1.0f), -30.0f);
  EXPECT_FLOAT_EQ(qb::SmoothBinDb(0.0f, 0.0f), -70.0f);
}

TEST(RemoteCurve, AllZeroPeerSpectrumDecaysByPointFourPerTick) {
  float spectrum[qb::kSpectrumBins] = {};
  float curve[kDisplayBands];
  for (float& v : curve) v = 0.0f;
  for (int tick = 1; tick <= 5; ++tick) {
    qb::UpdateRemoteCurve(spectrum, 48000.0f, 1024, 512, curve);
    // Starting from 0, each tick keeps 0.4 of the distance to −100: −60, −84, −93.6, and so on.
    const float expected = -100.0f + 100.0f * std::pow(0.4f, static_cast<float>(tick));
    for (int j = 0; j < kDisplayBands; ++j) ASSERT_NEAR(curve[j], expected, 1e-3f) << "tick " << tick;
  }
}

TEST(RemoteCurve, FlatSpectrumReadsItsNormalisedLevel) {
  // Magnitude 64 in every bin of a 1024-point transform: 64 / (1024 / 4) =
  // 0.25, about -12 dB, wherever a display band has bins.
  float spectrum[qb::kSpectrumBins];
  for (float& v : spectrum) v = 64.0f;
  float curve[kDisplayBands];
  qb::ClearCurve(curve);
  // Forty ticks let the smoothed curve settle to within 1e-3 of its target.
  for (int tick = 0; tick < 40; ++tick) qb::UpdateRemoteCurve(spectrum, 44100.0f, 1024, 512, curve);
  for (int j = 0; j < kDisplayBands; ++j) ASSERT_NEAR(curve[j], 20.0f * std::log10(0.25f), 1e-3f) << j;
}

TEST(RemoteCurve, OddSizesStayInBounds) {
  float spectrum[qb::kSpectrumBins];
  for (float& v : spectrum) v = 1.0f;
  float curve[kDisplayBands];
  // Every combination of zero, tiny, odd and huge transform sizes, bin counts from negative to
  // oversized, and sample rates from zero to 384 kHz must leave every band finite.
  for (int fftSize : {0, 1, 7, 4096, 1 << 30}) {
    for (int bins : {-3, 0, 1, 1024, 5000}) {
      for (float sr : {0.0f, 8000.0f, 44100.0f, 384000.0f}) {
        qb::ClearCurve(curve);
        qb::UpdateRemoteCurve(spectrum, sr, fftSize, bins, curve);
        for (float v : curve) ASSERT_TRUE(std::isfinite(v)) << fftSize << " " << bins << " " << sr;
      }
    }
  }
}

}  // namespace
