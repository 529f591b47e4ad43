// Registry groups <-> parameters: the one-, two- and three-band rules, the
// ranges, and fields the group held as non-finite.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "registry/GroupMapping.h"

namespace {

using namespace qb;
using Edits = std::vector<std::pair<int, double>>;

// Flattens the edits in order, so a comparison checks both their order and the absence of any
// param.
Edits ToList(const ParamEdits& e) {
  Edits list;
  for (const ParamEdits::Edit& edit : e) list.emplace_back(edit.param, edit.value);
  return list;
}

// Bands are appended in order and count grows with each one. seq is set to 1, and nonFinite is a
// bitmask with four bits per band: freqLo, freqHi, threshold, ratio.
QBBandGroup Group(std::initializer_list<QBBand> bands, uint32_t nonFinite = 0) {
  QBBandGroup g;
  for (const QBBand& b : bands) g.bands[g.count++] = b;
  g.seq = 1;
  g.nonFinite = nonFinite;
  return g;
}

struct BandCase {
  const char* name;
  QBBandGroup group;
  BandParamUse use;
  Edits expected;
};

// gtest calls this to print a failing parameter, showing only its case name.
void PrintTo(const BandCase& c, std::ostream* os) { *os << c.name; }

class BandParams : public ::testing::TestWithParam<BandCase> {};

TEST_P(BandParams, FollowTheBandCountAndTheUse) {
  EXPECT_EQ(ToList(BandParamsFromGroup(GetParam().group, GetParam().use)), GetParam().expected);
}

constexpr QBBand kLow{20, 300, -30, 2, 1, {}};
// kMidOff has enabled = 0; its threshold and ratio must still come through.
constexpr QBBand kMidOff{300, 4000, -25, 3, 0, {}};
constexpr QBBand kHigh{4000, 20000, -12, 6, 1, {}};
constexpr QBBand kWhole{20, 20000, -30, 2, 1, {}};

// In the two-band Processing case, kFreqLow is band 0's freqHi (300), and band 1 supplies both the
// mid and the high settings, giving 8 edits. Saving stops at the group's 6. In the limiting case,
// 5 becomes 20 and 50000 becomes 20000, while -100 and 50 pass unchanged. In the non-finite case,
// bit 1 drops kFreqLow, bit 3 drops kRatioLow and bit 6 drops kThreshMid.
INSTANTIATE_TEST_SUITE_P(
    Cases, BandParams,
    ::testing::Values(
        BandCase{"OneBandSpansTheRangeAndFeedsAllThree", Group({kWhole}), BandParamUse::Processing,
                 {{kFreqLow, 20}, {kFreqHigh, 20000}, {kThreshLow, -30}, {kRatioLow, 2}, {kThreshMid, -30},
                  {kRatioMid, 2}, {kThreshHigh, -30}, {kRatioHigh, 2}}},
        BandCase{"TwoBandsADisabledOneKeepsItsRatio", Group({kLow, {300, 20000, -25, 3, 0, {}}}),
                 BandParamUse::Processing,
                 {{kFreqLow, 300}, {kFreqHigh, 20000}, {kThreshLow, -30}, {kRatioLow, 2}, {kThreshMid, -25},
                  {kRatioMid, 3}, {kThreshHigh, -25}, {kRatioHigh, 3}}},
        BandCase{"SavingTakesOnlyTheGroupsBandsAsStored", Group({kLow, {300, 20000, -25, 3, 0, {}}}),
                 BandParamUse::Saving,
                 {{kFreqLow, 300}, {kFreqHigh, 20000}, {kThreshLow, -30}, {kRatioLow, 2}, {kThreshMid, -25},
                  {kRatioMid, 3}}},
        BandCase{"ThreeBandsGiveBothCrossovers", Group({kLow, kMidOff, kHigh}), BandParamUse::Saving,
                 {{kFreqLow, 300}, {kFreqHigh, 4000}, {kThreshLow, -30}, {kRatioLow, 2}, {kThreshMid, -25},
                  {kRatioMid, 3}, {kThreshHigh, -12}, {kRatioHigh, 6}}},
        BandCase{"CrossoversAreLimitedThresholdsAndRatiosAreNot",
                 Group({{20, 5, -100, 50, 1, {}}, {5, 50000, -25, 3, 1, {}}, kHigh}), BandParamUse::Saving,
                 {{kFreqLow, 20}, {kFreqHigh, 20000}, {kThreshLow, -100}, {kRatioLow, 50}, {kThreshMid, -25},
                  {kRatioMid, 3}, {kThreshHigh, -12}, {kRatioHigh, 6}}},
        // Bits: band 0 freqHi (1), band 0 ratio (3), band 1 threshold (6).
        BandCase{"NonFiniteFieldsGiveNoEdit", Group({kLow, kMidOff, kHigh}, (1u << 1) | (1u << 3) | (1u << 6)),
                 BandParamUse::Processing,
                 {{kFreqHigh, 4000}, {kThreshLow, -30}, {kRatioMid, 3}, {kThreshHigh, -12}, {kRatioHigh, 6}}},
        BandCase{"NoBandsNoEdits", Group({}), BandParamUse::Processing, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Starts from each parameter's default. The thresholds are -10, -20 and -30 and the ratios 2, 3
// and 4, so each band's values show which index they came from.
ParamValues Values(double freqLow, double freqHigh) {
  ParamValues v{};
  for (int i = 0; i < kNumParams; ++i) v.v[i] = ParamDefault(i);
  v.v[kFreqLow] = freqLow;
  v.v[kFreqHigh] = freqHigh;
  for (int b = 0; b < 3; ++b) {
    v.v[kThreshLow + b] = -10.0 * (b + 1);
    v.v[kRatioLow + b] = 2.0 + b;
  }
  return v;
}

TEST(BandsFromParams, TakeTheLayoutsEdgesOrRebuildThemFromTheCrossovers) {
  struct Case {
    const char* name;
    int count;
    float freqs[6];
    int expectedCount;
    float expectedEdges[6];
  };
  // InvertedThird ends at 900 below its 20000 start, so all edges are rebuilt from the crossovers
  // 300 and 6000. InvalidTwo has a 0-to-0 second band and is rebuilt as 20-300 and 300-20000. A
  // count of 0 comes out as one band from 20 to 20000.
  const Case cases[] = {
      {"ValidThree", 3, {20, 100, 100, 900, 900, 20000}, 3, {20, 100, 100, 900, 900, 20000}},
      {"InvertedThird", 3, {20, 100, 100, 900, 20000, 900}, 3, {20, 300, 300, 6000, 6000, 20000}},
      {"InvalidTwo", 2, {20, 300, 0, 0, 0, 0}, 2, {20, 300, 300, 20000, 0, 0}},
      {"CountZeroIsOne", 0, {1000, 500, 0, 0, 0, 0}, 1, {20, 20000, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    BandLayout layout;
    layout.count = c.count;
    std::copy(std::begin(c.freqs), std::end(c.freqs), layout.freqs);
    // Band 1 is disabled in the layout, so its output has enabled 0, and bands beyond the count
    // come out all zero.
    layout.enabled[1] = false;
    QBBand bands[kMaxBands];
    ASSERT_EQ(BandsFromParams(layout, Values(300, 6000), bands), c.expectedCount) << c.name;
    for (int i = 0; i < kMaxBands; ++i) {
      const bool used = i < c.expectedCount;
      EXPECT_EQ(bands[i].freqLo, c.expectedEdges[2 * i]) << c.name << " band " << i;
      EXPECT_EQ(bands[i].freqHi, c.expectedEdges[2 * i + 1]) << c.name << " band " << i;
      EXPECT_EQ(bands[i].thresholdDb, used ? -10.0f * (i + 1) : 0.0f) << c.name << " band " << i;
      EXPECT_EQ(bands[i].ratio, used ? 2.0f + i : 0.0f) << c.name << " band " << i;
      EXPECT_EQ(bands[i].enabled, used && i != 1 ? 1 : 0) << c.name << " band " << i;
    }
  }
}

TEST(BandOfEngineBand, EngineBandsBeyondTheCountTakeTheLastBand) {
  // Rows are counts 0 to 3 and columns are engine bands. With count 2, engine bands 1 and 2 both
  // take band 1; counts 0 and 1 send everything to band 0.
  const int expected[4][3] = {{0, 0, 0}, {0, 0, 0}, {0, 1, 1}, {0, 1, 2}};
  for (int count = 0; count <= 3; ++count)
    for (int b = 0; b < 3; ++b) EXPECT_EQ(BandOfEngineBand(b, count), expected[count][b]) << count << " " << b;
  EXPECT_EQ(BandOfEngineBand(2, 7), 2);
}

TEST(BandLayoutFromGroup, KeepsCountEdgesAndEnablesAndMarksNonFiniteEdges) {
  // Only band 1's freqLo bit (4) is set, yet both of band 1's edges come out as 0 while band 0
  // keeps 20 and 300.
  const BandLayout layout = BandLayoutFromGroup(Group({kLow, kMidOff}, 1u << 4));  // band 1 freqLo
  EXPECT_EQ(layout.count, 2);
  const float edges[6] = {20, 300, 0, 0, 0, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(layout.freqs[i], edges[i]) << i;
  EXPECT_TRUE(layout.enabled[0]);
  EXPECT_FALSE(layout.enabled[1]);
  EXPECT_TRUE(layout.enabled[2]) << "beyond the count";
}

TEST(GroupParams, HighLowPassAndControlsAreLimitedAndNonFiniteFieldsSkipped) {
  QBHpLpGroup hpLp;
  hpLp.hpHz = 5;
  hpLp.lpHz = 30000;
  // 5 Hz is raised to 20 and 30000 Hz is lowered to 20000. nonFinite bit 0 is the high-pass field,
  // so setting it leaves only the low-pass edit.
  EXPECT_EQ(ToList(HpLpParamsFromGroup(hpLp)), (Edits{{kHP, 20}, {kLP, 20000}}));
  hpLp.nonFinite = 1;
  EXPECT_EQ(ToList(HpLpParamsFromGroup(hpLp)), (Edits{{kLP, 20000}}));

  QBControlsGroup controls;
  controls.attackMs = 0.01f;
  controls.releaseMs = 300;
  controls.makeupDb = 40;
  // Attack 0.01 is raised to 0.1 and makeup 40 is lowered to 24. Bits 1 and 2 are release and
  // makeup, so with 2 | 4 only the attack edit remains.
  EXPECT_EQ(ToList(ControlParamsFromGroup(controls)), (Edits{{kAttack, 0.1}, {kRelease, 300}, {kMakeup, 24}}));
  controls.nonFinite = 2 | 4;
  EXPECT_EQ(ToList(ControlParamsFromGroup(controls)), (Edits{{kAttack, 0.1}}));
}

}  // namespace
