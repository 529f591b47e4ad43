// The analyser feed: the mono mix of the output in a ring the editor reads
// by position.
#include <gtest/gtest.h>

#include <vector>

#include "core/AnalyserFeed.h"

namespace {

using qb::AnalyserFeed;

TEST(AnalyserFeed, MixesTheFirstTwoOutputsIntoTheRing) {
  struct Case {
    int nOut;
    float expected;  // of left 0.5, right -0.25
  };
  // With left 0.5 and right -0.25: no outputs give 0 and one output gives the left value. Two or
  // more give (0.5 - 0.25) / 2 = 0.125, so the third channel's 9.0 never counts.
  for (const Case c : {Case{0, 0.0f}, Case{1, 0.5f}, Case{2, 0.125f}, Case{3, 0.125f}}) {
    AnalyserFeed feed;
    std::vector<double> left(4, 0.5), right(4, -0.25), third(4, 9.0);
    const double* outs[3] = {left.data(), right.data(), third.data()};
    feed.Feed(outs, 4, c.nOut);
    // The position advances by the frame count even when there are no outputs to mix.
    EXPECT_EQ(feed.WritePosition(), 4u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(feed.Sample(i), c.expected) << c.nOut << " outputs";
  }
}

TEST(AnalyserFeed, TheNewestSamplesComeOldestFirstAcrossTheRingsEnd) {
  AnalyserFeed feed;
  // One and a half ring lengths, fed in 1000-frame blocks with a shorter last block, so writing
  // wraps past the ring's end.
  std::vector<double> ramp(3 * AnalyserFeed::kRingSize / 2);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i);
  for (size_t start = 0; start < ramp.size(); start += 1000) {
    const double* outs[1] = {ramp.data() + start};
    feed.Feed(outs, static_cast<int>(std::min<size_t>(1000, ramp.size() - start)), 1);
  }
  std::vector<float> newest(qb::kAnalyzerFftSize);
  const uint32_t end = feed.CopyNewest(newest.data(), qb::kAnalyzerFftSize);
  // The returned end is the running total of frames written, not an index into the ring.
  ASSERT_EQ(end, ramp.size());
  for (int i = 0; i < qb::kAnalyzerFftSize; ++i)
    ASSERT_EQ(newest[i], static_cast<float>(ramp.size() - qb::kAnalyzerFftSize + i)) << i;
}

TEST(AnalyserFeed, ResetRebuildsTheDisplayBandsForTheRate) {
  // Up to 20 kHz at 44.1 kHz; up to Nyquist below 40 kHz.
  AnalyserFeed feed;
  // The top display band sits above 11025 Hz at the default rate. At 22050 Hz, Nyquist is 11025
  // Hz, so after Reset the top band must lie below it.
  EXPECT_GT(feed.Bands().centre[qb::kDisplayBands - 1], 11025.0f);
  feed.Reset(22050.0f);
  EXPECT_EQ(feed.SampleRate(), 22050.0f);
  EXPECT_LT(feed.Bands().centre[qb::kDisplayBands - 1], 11025.0f);
}

}  // namespace
