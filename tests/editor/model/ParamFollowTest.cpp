// The band list follows parameters changed elsewhere: which list field each
// parameter reaches for one, two and three bands.
#include "editor/model/ParamFollow.h"

#include <gtest/gtest.h>

namespace {

using namespace qb;

// Bands split at 20, 200, 5000 and 20000 Hz, and band count-1 ends at 20000. With count 2: band 0
// spans 20–200, band 1 spans 200–20000, and band 2 spans 5000–20000.
BandList ThreeBands(int count) {
  BandList list;
  list.count = count;
  const float edges[4] = {20, 200, 5000, 20000};
  for (int i = 0; i < 3; ++i) {
    list[i].freqLo = edges[i];
    list[i].freqHi = count == i + 1 ? 20000.0f : edges[i + 1];
    list[i].thresholdDb = -20;
    list[i].ratio = 4;
  }
  return list;
}

ParamSnapshot Defaults() {
  ParamSnapshot s;
  // Every parameter starts at its spec default, so only the ones a test sets differ.
  for (int p = 0; p < kNumParams; ++p) s.v[p] = kParamSpecs[p].defaultValue;
  return s;
}

TEST(ParamFollow, ADisabledBandKeepsItsRatio) {
  BandList list = ThreeBands(3);
  list[1].enabled = false;
  list[1].ratio = 8;
  ParamSnapshot params = Defaults();
  params.v[kRatioMid] = 1;
  params.v[kThreshMid] = -40;
  // Only parameters whose bits are in the mask are applied. The disabled band keeps its ratio of 8
  // even though kRatioMid is 1, while its threshold still follows to -40.
  FollowParameters(list, params, ParamBit(kRatioMid) | ParamBit(kThreshMid));
  EXPECT_EQ(list[1].ratio, 8);
  EXPECT_EQ(list[1].thresholdDb, -40);
}

TEST(ParamFollow, OnlyChangedBandParametersAreReported) {
  ParamSnapshot a = Defaults(), b = Defaults();
  b.v[kThreshMid] = -30;
  b.v[kAttack] = 50;  // not shown by the band list
  b.v[kLP] = 9000;
  // The comparison covers only kBandListParams, so kAttack differs but is left out of the result.
  EXPECT_EQ(ChangedParams(a, b, kBandListParams), ParamBit(kThreshMid) | ParamBit(kLP));
}

// One case: the parameter and value set, the field expected to take the value, and the neighbour
// whose lower edge moves with it.
struct FollowCase {
  const char* what;
  int count;
  int param;
  double value;
  int band;       // band whose field changes, -1: none
  int field;      // 0 freqLo, 1 freqHi, 2 threshold, 3 ratio
  int alsoBand;   // the neighbour sharing an edge, -1 none
  float expected;
};

class Follow : public ::testing::TestWithParam<FollowCase> {};

// Any field number other than 0, 1 or 2 reads the ratio.
float Field(const SpectralBand& b, int field) {
  switch (field) {
    case 0: return b.freqLo;
    case 1: return b.freqHi;
    case 2: return b.thresholdDb;
    default: return b.ratio;
  }
}

TEST_P(Follow, ParameterReachesItsField) {
  const FollowCase& c = GetParam();
  BandList list = ThreeBands(c.count);
  // Fields the parameter should not reach are compared against this copy.
  const BandList before = list;
  ParamSnapshot params = Defaults();
  params.v[c.param] = c.value;
  FollowParameters(list, params, ParamBit(c.param));
  // All three bands are checked, even those past count, so a parameter that reaches a band it
  // should not is caught.
  for (int i = 0; i < 3; ++i)
    for (int f = 0; f < 4; ++f) {
      const bool target = i == c.band && f == c.field;
      // An edge is shared: moving band i's freqHi also moves the neighbour's freqLo to the same
      // value.
      const bool shared = i == c.alsoBand && f == 0;
      // When band is -1, no field matches, so every field must keep its old value and the case's
      // expected value is not used.
      const float expected = target || shared ? c.expected : Field(before[i], f);
      EXPECT_EQ(Field(list[i], f), expected) << c.what << ": band " << i << " field " << f;
    }
}

// For example, FreqLow 300 with three bands sets band 0's freqHi and band 1's freqLo to 300. HP 5
// is expected as 20 on band 0's freqLo, and LP 500 with one band is expected as 1000 on its
// freqHi.
INSTANTIATE_TEST_SUITE_P(
    Cases, Follow,
    ::testing::Values(FollowCase{"FreqLow, 3 bands", 3, kFreqLow, 300, 0, 1, 1, 300},
                      FollowCase{"FreqLow, 2 bands", 2, kFreqLow, 300, 0, 1, 1, 300},
                      FollowCase{"FreqLow, 1 band: not shown", 1, kFreqLow, 300, -1, 0, -1, 0},
                      FollowCase{"FreqHigh, 3 bands", 3, kFreqHigh, 7000, 1, 1, 2, 7000},
                      FollowCase{"FreqHigh, 2 bands: not shown", 2, kFreqHigh, 7000, -1, 0, -1, 0},
                      FollowCase{"ThreshMid, 3 bands", 3, kThreshMid, -33, 1, 2, -1, -33},
                      FollowCase{"ThreshMid, 1 band: the band spans the mid band", 1, kThreshMid, -33, 0, 2, -1, -33},
                      FollowCase{"ThreshLow, 1 band: an empty engine band", 1, kThreshLow, -33, -1, 0, -1, 0},
                      FollowCase{"ThreshHigh, 2 bands: an empty engine band", 2, kThreshHigh, -33, -1, 0, -1, 0},
                      FollowCase{"RatioMid, 2 bands", 2, kRatioMid, 7, 1, 3, -1, 7},
                      FollowCase{"RatioHigh, 3 bands", 3, kRatioHigh, 9, 2, 3, -1, 9},
                      FollowCase{"RatioMid, 1 band", 1, kRatioMid, 2, 0, 3, -1, 2},
                      FollowCase{"HP, clamped", 3, kHP, 5, 0, 0, -1, 20},
                      FollowCase{"HP", 2, kHP, 150, 0, 0, -1, 150},
                      FollowCase{"LP, 2 bands: last band's upper edge", 2, kLP, 12000, 1, 1, -1, 12000},
                      FollowCase{"LP, 1 band", 1, kLP, 500, 0, 1, -1, 1000}));

}  // namespace
