// The audio path of an instance without a peer: the engine's 2N delay at
// unity, make-up, channel routing, and robustness against odd host input.
#include <gtest/gtest.h>

#include <cmath>
#include <xmmintrin.h>

#include "AllocationCounter.h"
#include "QuellbridgeFixture.h"
#include "TestSignals.h"

namespace {

void ExpectDelayed(const std::vector<double>& in, const std::vector<double>& out, int delay, double gain) {
  // The first delay samples must be exactly zero. After that, each sample matches gain times the
  // input from delay samples earlier, within 2e-6.
  for (int i = 0; i < delay; ++i) ASSERT_EQ(out[i], 0.0) << "sample " << i;
  for (size_t i = delay; i < out.size(); ++i) ASSERT_NEAR(out[i], gain * in[i - delay], 2e-6) << "sample " << i;
}

struct UnityCase {
  double sampleRate;
  int transformLength;
};

class UnityPerRate : public ::testing::TestWithParam<UnityCase> {};

TEST_P(UnityPerRate, OutputIsTheInputDelayedByTwoTransformLengths) {
  const UnityCase c = GetParam();
  qbtest::PluginDriver d(c.sampleRate, 1000);
  // Six transform lengths plus 777 samples, so several transforms complete and the last
  // 1000-sample block is partial.
  const auto in = qbtest::StereoNoise(6 * c.transformLength + 777, 7);
  const auto out = d.Run(in, 1000);
  for (int ch = 0; ch < 2; ++ch) ExpectDelayed(in[ch], out[ch], 2 * c.transformLength, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, UnityPerRate,
                         ::testing::Values(UnityCase{22050, 512}, UnityCase{44100, 1024}, UnityCase{48000, 1024},
                                           UnityCase{96000, 2048}, UnityCase{192000, 4096}));

TEST(UnpairedAudio, MakeupOfSixDecibelsDoublesTheDelayedInput) {
  // 1024 transform at 44.1 kHz, so the delay checked below is 2048.
  qbtest::PluginDriver d(44100, 512);
  // 6.0206 dB is a gain of 10^(6.0206 / 20), about 2.
  d.SetParam(qb::kMakeup, 6.0206);
  // Without the reset, smoothing would ramp the gain over the first samples and the gain check
  // would fail.
  d.plugin->OnReset();  // smoothed make-up snaps to its target
  const auto in = qbtest::StereoNoise(8192, 3);
  const auto out = d.Run(in, 333);
  ExpectDelayed(in[0], out[0], 2048, std::pow(10.0, 6.0206 / 20.0));
}

TEST(UnpairedAudio, BlockSizeDoesNotChangeTheOutput) {
  const auto in = qbtest::StereoNoise(9000, 11);
  qbtest::PluginDriver a(48000, 4096), b(48000, 4096);
  const auto ref = a.Run(in, 4096);
  const auto odd = b.Run(in, 37);
  // Comparing the whole vectors requires bit-identical output for 4096-frame and 37-frame blocks.
  EXPECT_EQ(ref, odd);
}

TEST(UnpairedAudio, SecondInputBusAndLinkSlotChangeNothing) {
  const auto in = qbtest::StereoNoise(6000, 5);
  qbtest::PluginDriver plain(48000);
  const auto ref = plain.Run(in, 256);
  qbtest::PluginDriver other(48000);
  // A link slot with no peer behind it must leave the output bit-identical to the plain run.
  other.SetParam(qb::kLinkSlot, 4);
  // The fixture feeds constant side-chain buffers; the output must not care.
  EXPECT_EQ(other.Run(in, 256), ref);
}

TEST(UnpairedAudio, MonoOutputUsesTheFirstInputAndLeavesChannelOneAlone) {
  qbtest::PluginDriver d(48000, 512, /*nOut=*/1);
  auto in = qbtest::StereoNoise(5000, 9);
  const int n = static_cast<int>(in[0].size());
  std::vector<double> out0(n, 0.0), out1(n, 123.0);
  for (int start = 0; start < n; start += 512) {
    const int frames = std::min(512, n - start);
    // Four input pointers are passed, with the last three all on the right channel. Only in[0] may
    // reach the single output.
    double* ins[4] = {in[0].data() + start, in[1].data() + start, in[1].data() + start, in[1].data() + start};
    double* outs[2] = {out0.data() + start, out1.data() + start};
    d.plugin->ProcessBlock(ins, outs, frames);
  }
  ExpectDelayed(in[0], out0, 2048, 1.0);
  // Channel 1 was filled with 123, and the plug-in must not write it when one output is
  // configured.
  for (double v : out1) ASSERT_EQ(v, 123.0);
}

TEST(UnpairedAudio, NoAllocationWhileProcessing) {
  if (!qbtest::AllocationCountingAvailable()) GTEST_SKIP() << "allocation counting needs the plain allocator";
  qbtest::PluginDriver d(48000, 2048);
  const auto in = qbtest::StereoNoise(2048, 1);
  std::vector<std::vector<double>> out(2, std::vector<double>(2048));
  double* ins[4] = {const_cast<double*>(in[0].data()), const_cast<double*>(in[1].data()),
                    const_cast<double*>(in[0].data()), const_cast<double*>(in[1].data())};
  double* outs[2] = {out[0].data(), out[1].data()};
  // A first block runs before the scope opens, so one-time setup is not counted.
  d.plugin->ProcessBlock(ins, outs, 64);
  qbtest::AllocationScope scope;
  // Sizes include 0, 1, an odd 511 and the full 2048, each processed 20 times.
  for (int frames : {0, 1, 64, 511, 2048, 2048, 17})
    for (int r = 0; r < 20; ++r) d.plugin->ProcessBlock(ins, outs, frames);
  // These parameter changes happen inside the scope, so any allocation they cause also counts.
  d.SetParam(qb::kAttack, 50.0);  // host automation arrives on the audio thread
  d.SetParam(qb::kMakeup, 3.0);
  d.plugin->ProcessBlock(ins, outs, 2048);
  EXPECT_EQ(scope.Count(), 0u);
}

TEST(UnpairedAudio, OddHostsGiveFiniteOutput) {
  for (double sr : {8000.0, 384000.0}) {
    qbtest::PluginDriver d(sr, 8192);
    d.plugin->OnReset();  // twice in a row
    // Odd indices get +1e9 and even ones -1e9, so every parameter is driven to one end of its
    // range.
    for (int i = 0; i < qb::kNumParams; ++i) d.SetParam(i, (i % 2) ? 1e9 : -1e9);  // both ends of every range
    auto in = qbtest::StereoNoise(20000, 2);
    in[0][100] = std::nan("");
    in[1][200] = INFINITY;
    // 1e-42 is below the smallest normal double only when stored as float, so it exercises
    // subnormal handling.
    in[0][300] = 1e-42;  // denormal
    for (int frames : {0, 8192, 1, 4000}) {
      std::vector<std::vector<double>> chunk(2, std::vector<double>(in[0].begin(), in[0].begin() + frames));
      chunk[1].assign(in[1].begin(), in[1].begin() + frames);
      // A zero-frame chunk is replaced by a single zero sample, processed as one block of 1.
      if (frames == 0) chunk = {{0.0}, {0.0}};
      const auto out = d.Run(chunk, frames == 0 ? 1 : frames);
      for (const auto& ch : out)
        for (double v : ch) {
          ASSERT_TRUE(std::isfinite(v));
          // Output must be neither non-finite nor subnormal.
          ASSERT_NE(std::fpclassify(v), FP_SUBNORMAL);
        }
    }
    double* none[4] = {nullptr, nullptr, nullptr, nullptr};
    // Null buffers with zero frames must be accepted without touching them.
    d.plugin->ProcessBlock(none, none, 0);
  }
}

TEST(UnpairedAudio, TheHostsFloatingPointModeIsRestoredAfterABlock) {
  qbtest::PluginDriver d;
  // The SSE control register read before and after a run must match, whatever mode processing uses
  // internally.
  const unsigned before = _mm_getcsr();
  d.Run(qbtest::StereoNoise(1000, 4), 500);
  EXPECT_EQ(_mm_getcsr(), before);
}

}  // namespace
