// The band lists: the layout an editor opens with (persisted edges or the
// crossovers), the sort with its gap closing and outer edges, and the copy
// to and from the registry's band record.
#include "editor/model/BandLayout.h"

#include "registry/GroupMapping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

namespace {

using qb::BandList;
using qb::SpectralBand;

// What an editor opens with: the persisted layout and the parameters.
struct InitialBandSource {
  // Persisted band count. The cases expect a count below 1 to check band 0 only, and a count of 5
  // to act as three bands.
  int storedCount = 1;
  // Edge pairs for up to three bands: band i uses freqs[2i] as its lower edge and freqs[2i + 1] as
  // its upper edge. The case with band 1 as {100, 50} reads it from freqs[2] and freqs[3].
  float freqs[6] = {};
  bool enabled[3] = {true, true, true};
  double freqLow = 200.0, freqHigh = 5000.0;
  double thresholdsDb[3] = {-20.0, -20.0, -20.0};
  double ratios[3] = {4.0, 4.0, 4.0};
};

// Follows the editor's open path. It copies the persisted layout, sets the parameters, and lets
// BandsFromParams build the registry records. Those records are then converted to SpectralBand, so
// the conversion in both directions is part of what each case checks.
BandList BuildInitialBands(const InitialBandSource& source) {
  qb::BandLayout layout;
  layout.count = source.storedCount;
  std::copy(std::begin(source.freqs), std::end(source.freqs), layout.freqs);
  std::copy(std::begin(source.enabled), std::end(source.enabled), layout.enabled);
  qb::ParamValues params;
  // Every parameter starts at its default, so only the crossovers, thresholds and ratios set below
  // differ between cases.
  for (int p = 0; p < qb::kNumParams; ++p) params.v[p] = qb::ParamDefault(p);
  params.v[qb::kFreqLow] = source.freqLow;
  params.v[qb::kFreqHigh] = source.freqHigh;
  for (int i = 0; i < 3; ++i) {
    params.v[qb::kThreshLow + i] = source.thresholdsDb[i];
    params.v[qb::kRatioLow + i] = source.ratios[i];
  }
  qb::QBBand bands[qb::kMaxBands];
  BandList list;
  // BandsFromParams returns how many records it filled. Only that many entries are converted, and
  // the rest of the list is never touched.
  list.count = qb::BandsFromParams(layout, params, bands);
  for (int i = 0; i < list.count; ++i) list[i] = qb::FromRegistryBand(bands[i]);
  return list;
}

struct Edges {
  float lo, hi;
};

// Reduces the list to its edge pairs in list order, up to count, so whole layouts can be compared
// with one EXPECT_EQ.
std::vector<Edges> EdgesOf(const BandList& list) {
  std::vector<Edges> out;
  for (int i = 0; i < list.count; ++i) out.push_back({list[i].freqLo, list[i].freqHi});
  return out;
}

// Exact float comparison, used by EXPECT_EQ on the vectors. operator<< lets a failing comparison
// print each pair as [lo, hi].
bool operator==(const Edges& a, const Edges& b) { return a.lo == b.lo && a.hi == b.hi; }
std::ostream& operator<<(std::ostream& os, const Edges& e) { return os << "[" << e.lo << ", " << e.hi << "]"; }

struct InitCase {
  const char* what;
  int storedCount;
  std::vector<float> freqs;  // six values
  double freqLow, freqHigh;
  std::vector<Edges> expected;
};

class InitialLayout : public ::testing::TestWithParam<InitCase> {};

// When the persisted layout is rejected, edges come from the crossovers. For example, "count 2,
// band 1 {100, 50}" fails because 100 > 50. That gives 20 to freqLow (300), then 300 to 20000.
// freqHigh (5000) is used as a boundary only with three bands, as in the "band 2 bad" case:
// 20–300, 300–5000, 5000–20000.
TEST_P(InitialLayout, PersistedEdgesWhenValidElseTheCrossovers) {
  const InitCase& c = GetParam();
  InitialBandSource source;
  source.storedCount = c.storedCount;
  for (int i = 0; i < 6; ++i) source.freqs[i] = c.freqs[i];
  source.freqLow = c.freqLow;
  source.freqHigh = c.freqHigh;
  EXPECT_EQ(EdgesOf(BuildInitialBands(source)), c.expected) << c.what;
}

// NaN makes every comparison false, so the "NaN edge" case expects the edge check to reject the
// layout and fall back to one full band.
const float kNaN = std::nanf("");

INSTANTIATE_TEST_SUITE_P(
    Cases, InitialLayout,
    ::testing::Values(
        InitCase{"count 0, band 0 valid: one band, persisted edges", 0, {100, 9000, 0, 0, 0, 0}, 300, 5000,
                 {{100, 9000}}},
        InitCase{"count 0, band 0 invalid: one full band", 0, {9000, 100, 0, 0, 0, 0}, 300, 5000, {{20, 20000}}},
        InitCase{"count -4 checks band 0 only", -4, {50, 600, 0, 0, 0, 0}, 300, 5000, {{50, 600}}},
        InitCase{"count 2, band 1 {100, 50}: crossovers", 2, {20, 300, 100, 50, 0, 0}, 300, 5000,
                 {{20, 300}, {300, 20000}}},
        InitCase{"count 2 valid", 2, {30, 400, 400, 18000, 0, 0}, 300, 5000, {{30, 400}, {400, 18000}}},
        InitCase{"count 2 ignores band 2's pair", 2, {30, 400, 400, 18000, 9, 1}, 300, 5000,
                 {{30, 400}, {400, 18000}}},
        InitCase{"count 5 is three bands, all three checked (band 2 bad)", 5, {20, 300, 300, 3000, 4000, 4000},
                 300, 5000, {{20, 300}, {300, 5000}, {5000, 20000}}},
        InitCase{"count 5 valid", 5, {20, 300, 300, 3000, 3000, 20000}, 300, 5000,
                 {{20, 300}, {300, 3000}, {3000, 20000}}},
        InitCase{"crossovers 1500 / 600 stay unordered", 3, {0, 0, 0, 0, 0, 0}, 1500, 600,
                 {{20, 1500}, {1500, 600}, {600, 20000}}},
        InitCase{"a NaN edge rejects the layout", 1, {kNaN, 500, 0, 0, 0, 0}, 300, 5000, {{20, 20000}}}));

// Thresholds and ratios come from the per-band parameters, and enabled comes from the persisted
// flags. Every other field is checked to follow its own source.
TEST(InitialLayout, BandSettingsComeFromFlagsAndParameters) {
  InitialBandSource source;
  source.storedCount = 3;
  const float freqs[6] = {20, 200, 200, 2000, 2000, 20000};
  std::copy(std::begin(freqs), std::end(freqs), source.freqs);
  source.enabled[1] = false;
  source.thresholdsDb[0] = -30;
  source.thresholdsDb[1] = -12;
  source.thresholdsDb[2] = -6;
  source.ratios[0] = 2;
  source.ratios[1] = 8;
  source.ratios[2] = 20;
  const BandList list = BuildInitialBands(source);
  ASSERT_EQ(list.count, 3);
  EXPECT_TRUE(list[0].enabled);
  EXPECT_FALSE(list[1].enabled);
  EXPECT_TRUE(list[2].enabled);
  EXPECT_FLOAT_EQ(list[0].thresholdDb, -30);
  EXPECT_FLOAT_EQ(list[1].thresholdDb, -12);
  EXPECT_FLOAT_EQ(list[2].thresholdDb, -6);
  EXPECT_FLOAT_EQ(list[0].ratio, 2);
  EXPECT_FLOAT_EQ(list[1].ratio, 8);
  EXPECT_FLOAT_EQ(list[2].ratio, 20);
}

// Sets count first, then copies each band to the same index.
BandList ListOf(std::vector<SpectralBand> bands) {
  BandList list;
  list.count = static_cast<int>(bands.size());
  for (size_t i = 0; i < bands.size(); ++i) list[static_cast<int>(i)] = bands[i];
  return list;
}

// Only the edges and threshold are set. The tests use the threshold as a tag to tell records apart
// after sorting.
SpectralBand Band(float lo, float hi, float thresholdDb = -20.0f) {
  SpectralBand b;
  b.freqLo = lo;
  b.freqHi = hi;
  b.thresholdDb = thresholdDb;
  return b;
}

// The sort keys on the lower edge and is stable. B and C both start at 200, so they keep the order
// B, C, and A (800) moves last.
TEST(SortBands, EqualLowerEdgesKeepTheirOrder) {
  // A, B, C with lower edges 800, 200, 200 (told apart by their thresholds).
  BandList list = ListOf({Band(800, 900, -1), Band(200, 300, -2), Band(200, 400, -3)});
  qb::SortBands(list, 20, 20000);
  EXPECT_FLOAT_EQ(list[0].thresholdDb, -2);
  EXPECT_FLOAT_EQ(list[1].thresholdDb, -3);
  EXPECT_FLOAT_EQ(list[2].thresholdDb, -1);
}

// Checks that the disabled flag and ratio travel with the edges, not only the frequencies.
TEST(SortBands, WholeRecordsMove) {
  SpectralBand high = Band(5000, 20000, -7);
  high.enabled = false;
  high.ratio = 13;
  BandList list = ListOf({high, Band(20, 5000, -3)});
  qb::SortBands(list, 20, 20000);
  EXPECT_FLOAT_EQ(list[1].thresholdDb, -7);
  EXPECT_FALSE(list[1].enabled);
  EXPECT_FLOAT_EQ(list[1].ratio, 13);
  EXPECT_TRUE(list[0].enabled);
}

struct SortCase {
  const char* what;
  std::vector<Edges> before;
  double hp, lp;
  std::vector<Edges> expected;
};

class SortEdges : public ::testing::TestWithParam<SortCase> {};

// Adjacent bands after sorting share one boundary: the mean of the left upper edge and the right
// lower edge. The outermost edges take the clamped high- and low-pass. For example, with {900,
// 100} and {100, 20000}, sorting gives {100, 20000}, {900, 100}. The boundary is then (20000 +
// 900) / 2 = 10450, and the outer edges become 20 and 20000.
TEST_P(SortEdges, GapsCloseAndOuterEdgesFollowHighAndLowPass) {
  const SortCase& c = GetParam();
  std::vector<SpectralBand> bands;
  for (const Edges& e : c.before) bands.push_back(Band(e.lo, e.hi));
  BandList list = ListOf(bands);
  qb::SortBands(list, c.hp, c.lp);
  EXPECT_EQ(EdgesOf(list), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SortEdges,
    ::testing::Values(
        SortCase{"shared edge is the mean", {{100, 600}, {400, 900}}, 100, 20000, {{100, 500}, {500, 20000}}},
        SortCase{"second boundary after the first", {{20, 300}, {500, 700}, {900, 20000}}, 20, 20000,
                 {{20, 400}, {400, 800}, {800, 20000}}},
        SortCase{"out of order, then closed", {{3000, 20000}, {20, 1000}}, 20, 20000,
                 {{20, 2000}, {2000, 20000}}},
        SortCase{"HP 5 clamps to 20", {{300, 20000}}, 5, 20000, {{20, 20000}}},
        SortCase{"HP 3000 clamps to 1000", {{20, 20000}}, 3000, 20000, {{1000, 20000}}},
        SortCase{"LP 500 clamps to 1000", {{20, 400}, {400, 20000}}, 20, 500, {{20, 400}, {400, 1000}}},
        SortCase{"LP above 20 kHz clamps", {{20, 20000}}, 20, 96000, {{20, 20000}}},
        SortCase{"a band moved past its upper edge", {{900, 100}, {100, 20000}}, 20, 20000,
                 {{20, 10450}, {10450, 20000}}}));

// With count 0 nothing is sorted or clamped, so an entry beyond count keeps its stale edges even
// with HP 500.
TEST(SortBands, EmptyListIsLeftAlone) {
  BandList list;
  list.count = 0;
  list[0] = Band(123, 456);
  qb::SortBands(list, 500, 5000);
  EXPECT_FLOAT_EQ(list[0].freqLo, 123);
  EXPECT_FLOAT_EQ(list[0].freqHi, 456);
}

// Writing encodes enabled as 0 or 1 and zeroes the pad bytes. Reading treats any non-zero enabled
// byte as true, so 7 reads back as enabled and writes out as 1.
TEST(RegistryBand, FieldsMapByName) {
  SpectralBand b;
  b.freqLo = 1;
  b.freqHi = 2;
  b.enabled = false;
  b.ratio = 3;
  b.thresholdDb = -4;
  const qb::QBBand r = qb::ToRegistryBand(b);
  EXPECT_EQ(r.freqLo, 1);
  EXPECT_EQ(r.freqHi, 2);
  EXPECT_EQ(r.thresholdDb, -4);
  EXPECT_EQ(r.ratio, 3);
  EXPECT_EQ(r.enabled, 0);
  EXPECT_EQ(r.pad[0] | r.pad[1] | r.pad[2], 0);

  // Aggregate order, as the checks below show: freqLo, freqHi, thresholdDb, ratio, enabled, pad.
  qb::QBBand stored{10, 20, -30, 5, 7, {1, 2, 3}};  // any non-zero byte enables
  const SpectralBand back = qb::FromRegistryBand(stored);
  EXPECT_EQ(back.freqLo, 10);
  EXPECT_EQ(back.freqHi, 20);
  EXPECT_EQ(back.thresholdDb, -30);
  EXPECT_EQ(back.ratio, 5);
  EXPECT_TRUE(back.enabled);
  EXPECT_EQ(qb::ToRegistryBand(back).enabled, 1);
}

}  // namespace
