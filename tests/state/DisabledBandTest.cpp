// A band the partner disabled keeps the user's ratio through a save and a
// reload: the chunk stores it disabled with its ratio, and enabling it again
// ducks with that ratio.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "StateTestSupport.h"
#include "core/Parameters.h"

namespace {

using Signal = std::vector<std::vector<double>>;
constexpr int kBlock = 256;

Signal Sine(size_t n, double hz, double amplitude) {
  Signal x(2, std::vector<double>(n));
  for (size_t i = 0; i < n; ++i)
    x[0][i] = x[1][i] = amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 48000.0);
  return x;
}

// An instance keyed by one of its own: the key plays a loud sine, the
// instance a quieter one at the same frequency.
struct Keyed {
  Keyed() { key.plugin->Registry().SetRemoteId(self.plugin->Registry().InstanceId()); }
  // Mid band gain reduction after a second of audio.
  float GainReductionDb() {
    const Signal loud = Sine(kBlock, 984.375, 0.5), quiet = Sine(kBlock, 984.375, 0.25);
    for (int k = 0; k < 200; ++k) {
      key.Run(loud, kBlock);
      self.Run(quiet, kBlock);
    }
    float low, mid, high;
    self.plugin->GetGainReduction(low, mid, high);
    return mid;
  }
  qbtest::PluginDriver self{48000, kBlock}, key{48000, kBlock};
};

TEST(DisabledBand, KeepsItsRatioThroughSaveAndReloadAndDucksWithItWhenEnabledAgain) {
  qbstate::Bytes saved;
  {
    Keyed a;
    // The partner's editor disables A's only band after setting its ratio to 8.
    const qb::QBBand band = qbstate::Band(20, 20000, -30, 8, false);
    ASSERT_NE(a.key.plugin->Registry().WriteBands(qb::SlotTarget::Peer, 1, &band), 0u);
    EXPECT_EQ(a.GainReductionDb(), 0.0f) << "a disabled band does not duck";
    saved = qbstate::Save(*a.self.plugin);
  }
  const qb::QBStateChunk c = qbstate::Decode(saved);
  EXPECT_EQ(c.bandCount, 1);
  EXPECT_EQ(c.bandEnabled[0], 0);
  const double ratio = c.params[qb::kRatioLow], threshold = c.params[qb::kThreshLow];
  EXPECT_EQ(ratio, 8.0);
  EXPECT_EQ(threshold, -30.0);

  Keyed reloaded;
  ASSERT_EQ(qbstate::Load(*reloaded.self.plugin, saved), 354);
  EXPECT_EQ(reloaded.self.plugin->GetParam(qb::kRatioLow)->Value(), 8.0);
  EXPECT_FALSE(reloaded.self.plugin->Persisted().GetBandLayout().enabled[0]);
  qbstate::Registry registry;
  const qb::QBSlot slot = registry.SlotOf(*reloaded.self.plugin);
  EXPECT_EQ(slot.bands[0].ratio, 8.0f);
  EXPECT_EQ(slot.bands[0].enabled, 0);
  EXPECT_EQ(reloaded.GainReductionDb(), 0.0f);

  // Enabled again, it ducks as an instance set to 8:1 does with the same
  // key, not as one at its default 4:1.
  reloaded.self.plugin->Persisted().SetBandEnabled(0, true);
  auto referenceAt = [](double ratio) {
    Keyed reference;
    reference.self.SetParam(qb::kFreqLow, 20);
    reference.self.SetParam(qb::kFreqHigh, 20000);
    for (int b = 0; b < 3; ++b) {
      reference.self.SetParam(qb::kThreshLow + b, -30);
      reference.self.SetParam(qb::kRatioLow + b, ratio);
    }
    reference.GainReductionDb();  // the same audio as the reloaded instance had
    return reference.GainReductionDb();
  };
  const float atEight = referenceAt(8), atFour = referenceAt(4);
  const float got = reloaded.GainReductionDb();
  EXPECT_GT(std::fabs(atEight - atFour), 0.02f);
  EXPECT_LT(atEight, -0.1f);
  EXPECT_NEAR(got, atEight, 0.01f);
}

}  // namespace
