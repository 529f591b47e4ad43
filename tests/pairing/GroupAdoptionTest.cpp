// Settings groups that land in an instance's own slot (written by the peer's
// handle, or raw and hostile) reach its parameters through its audio path:
// once, sanitised and clamped, never overriding a later host change, and
// never echoing the instance's own writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "PairingTestSupport.h"
#include "QuellbridgeFixture.h"

namespace {

using namespace qb;

// Each block is 256 frames, so Blocks(a, 3) pushes 768 frames through A in three calls.
constexpr int kBlock = 256;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Feeds count blocks of stereo silence in kBlock chunks; the input stays silent because these
// tests only look at parameters and the registry slot.
void Blocks(qbtest::PluginDriver& d, int count = 1) {
  d.Run(std::vector<std::vector<double>>(2, std::vector<double>(static_cast<size_t>(kBlock * count), 0.0)), kBlock);
}

// Two drivers share one registry; A is the instance under test and B writes into A's slot as its
// peer.
class GroupAdoption : public ::testing::Test {
 protected:
  Quellbridge& A() { return *a.plugin; }
  Quellbridge& B() { return *b.plugin; }

  // Runs edit on A's own slot under the registry lock.
  template <class Fn>
  void EditOwnSlot(Fn&& edit) {
    // The ASSERT fails the test if the registry lock cannot be taken, instead of running it with
    // the edit skipped. The edit always gets A's own slot, so whatever it writes arrives as if
    // another writer had put it there.
    ASSERT_TRUE(view.Locked([&](QBRegistry& r) { edit(r.slots[A().Registry().SlotIndex()]); }));
  }

  // Checks both numbers because they can differ: the target is what adoption asked for, and the
  // value is the parameter after clamping (a threshold target of -100 shows as -60).
  void ExpectParam(int idx, double target, double value) {
    EXPECT_DOUBLE_EQ(A().ParamTarget(idx), target) << kParamSpecs[idx].name << " target";
    EXPECT_DOUBLE_EQ(A().GetParam(idx)->Value(), value) << kParamSpecs[idx].name << " value";
  }

  // Both instances run at 48 kHz with the same block size as Blocks.
  qbtest::PluginDriver a{48000, kBlock};
  qbtest::PluginDriver b{48000, kBlock};
  qbtest::RegistryView view;  // after the instances, so it maps their segment
};

TEST_F(GroupAdoption, PeerWritesAreAppliedOnceAndTheHostKeepsTheLastWord) {
  // Fails early when the shared registry segment is not visible, since every write below travels
  // through it.
  ASSERT_TRUE(view.Mapped());
  // With A as B's remote, every SlotTarget::Peer write from B lands in A's slot.
  B().Registry().SetRemoteId(A().Registry().InstanceId());
  // Band 0's upper edge of 250 becomes FreqLow and band 1's 3000 becomes FreqHigh; each band
  // supplies one threshold and one ratio.
  const QBBand bands[3] = {{20, 250, -30, 2, 1, {}}, {250, 3000, -25, 3, 1, {}}, {3000, 20000, -12, 6, 1, {}}};
  // A zero result counts as a failed write here.
  ASSERT_NE(B().Registry().WriteBands(SlotTarget::Peer, 3, bands), 0u);
  ASSERT_NE(B().Registry().WriteHpLp(SlotTarget::Peer, 80, 12000), 0u);
  // Supplies attack 25, release 300 and make-up 3.5, the last three entries of the adopted list.
  B().Registry().WriteRemoteControls(25, 300, 3.5f);

  // A single block is enough for A to take up all three groups.
  Blocks(a);
  const std::pair<int, double> adopted[] = {{kFreqLow, 250},  {kFreqHigh, 3000}, {kThreshLow, -30}, {kThreshMid, -25},
                                            {kThreshHigh, -12}, {kRatioLow, 2},    {kRatioMid, 3},    {kRatioHigh, 6},
                                            {kHP, 80},         {kLP, 12000},      {kAttack, 25},     {kRelease, 300},
                                            {kMakeup, 3.5}};
  // Every adopted value lies inside its range, so target and value are equal.
  for (const auto& [idx, v] : adopted) ExpectParam(idx, v, v);
  EXPECT_EQ(A().Persisted().BandCount(), 3);

  // Later host changes stand: the groups are not applied a second time.
  a.SetParam(kThreshLow, -45);
  // HP, threshold and release each come from a different group, so this covers all three.
  a.SetParam(kHP, 200);
  a.SetParam(kRelease, 700);
  // Three more blocks would apply the groups again if adoption were not one-shot.
  Blocks(a, 3);
  ExpectParam(kThreshLow, -45, -45);
  ExpectParam(kHP, 200, 200);
  ExpectParam(kRelease, 700, 700);
  // ThreshMid was not touched by the host and still holds the adopted -25, so the later blocks did
  // not undo the adoption either.
  ExpectParam(kThreshMid, -25, -25);
}

TEST_F(GroupAdoption, OwnWritesAreNotAppliedBack) {
  // The start-up band group (one band over 20 .. 20000 Hz) is the instance's
  // own write; applied back it would move the crossovers off their defaults.
  Blocks(a, 3);
  // 200 and 5000 are the crossover defaults; adopting the start-up band would have set them to 20
  // and 20000.
  ExpectParam(kFreqLow, 200, 200);
  ExpectParam(kFreqHigh, 5000, 5000);

  // Host changes of attack, release and make-up reach the slot as floats; if
  // they came back, the parameters would carry the float-rounded values.
  a.SetParam(kAttack, 10.1);
  a.SetParam(kRelease, 123.4);
  a.SetParam(kMakeup, 1.1);
  // 10.1f is not equal to the double 10.1, so the float copy in the slot would be visible if it
  // were applied back.
  EditOwnSlot([](QBSlot& s) {
    EXPECT_EQ(s.attackMs, 10.1f);
    EXPECT_EQ(s.releaseMs, 123.4f);
    EXPECT_EQ(s.makeupDb, 1.1f);
  });
  Blocks(a, 3);
  // Exact equality: the parameter still holds the host's double, not the widened float.
  EXPECT_EQ(A().GetParam(kAttack)->Value(), 10.1);
  EXPECT_EQ(A().GetParam(kRelease)->Value(), 123.4);
  EXPECT_EQ(A().GetParam(kMakeup)->Value(), 1.1);
}

// ---- Raw and hostile groups --------------------------------------------------

struct Expected {
  // The parameter index.
  int param;
  // What adoption requests, before any range clamp.
  double target;
  double value;  // the parameter object: target clamped to its range
};

struct HostileCase {
  // Used both as the gtest case name and by PrintTo.
  const char* name;
  // Runs under the registry lock on A's own slot.
  void (*edit)(QBSlot&);
  std::vector<Expected> changed;  // every other parameter keeps its value
  int bandCount;                  // persisted band count afterwards
};

// gtest calls this to print a case in failure messages; printing only the name keeps the function
// pointer and vector out of the output.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// Writes count as given (it may be zero, negative or above three) independently of how many bands
// are listed. It copies the bands from index 0 and then bumps bandSeq.
void SetBands(QBSlot& s, int count, std::initializer_list<QBBand> bands) {
  s.bandCount = count;
  int i = 0;
  for (const QBBand& b : bands) s.bands[i++] = b;
  ++s.bandSeq;
}

// Three contiguous bands inside every range (thresholds -24/-18/-9, ratios 3/5/7), so ThreeBands
// expects target equal to value.
constexpr QBBand kLow{20, 400, -24, 3, 1, {}};
constexpr QBBand kMid{400, 3000, -18, 5, 1, {}};
constexpr QBBand kHigh{3000, 20000, -9, 7, 1, {}};

// Returns a copy of b with one float member, chosen through a pointer-to-member, replaced.
QBBand With(QBBand b, float QBBand::*field, float v) {
  b.*field = v;
  return b;
}
// Disables the band and gives it a ratio of its own, to test whether a disabled band still feeds
// its parameter.
QBBand Disabled(QBBand b, float ratio) {
  b.enabled = 0;
  b.ratio = ratio;
  return b;
}

// Bumps hpLpSeq after writing both edges, like SetBands does for bands.
void SetHpLp(QBSlot& s, float hp, float lp) {
  s.hpHz = hp;
  s.lpHz = lp;
  ++s.hpLpSeq;
}

// Bumps controlsSeq after writing all three controls.
void SetControls(QBSlot& s, float attack, float release, float makeup) {
  s.attackMs = attack;
  s.releaseMs = release;
  s.makeupDb = makeup;
  ++s.controlsSeq;
}

// The parameters of the bands kLow, kMid, kHigh, with some entries replaced.
std::vector<Expected> ThreeBands(std::initializer_list<Expected> replaced = {}) {
  // FreqLow and FreqHigh come from the upper edges of the first two bands; each band gives one
  // threshold and one ratio.
  std::vector<Expected> e = {{kFreqLow, 400, 400},  {kFreqHigh, 3000, 3000}, {kThreshLow, -24, -24},
                             {kThreshMid, -18, -18}, {kThreshHigh, -9, -9},   {kRatioLow, 3, 3},
                             {kRatioMid, 5, 5},      {kRatioHigh, 7, 7}};
  // Replacements are matched by parameter index; an index that is not listed is ignored.
  for (const Expected& r : replaced)
    for (Expected& x : e)
      if (x.param == r.param) x = r;
  return e;
}
// The same without one parameter, which keeps its value.
std::vector<Expected> ThreeBandsExcept(int param) {
  std::vector<Expected> e = ThreeBands();
  // The removed parameter is then checked against its kBaseline value, so it must not change.
  std::erase_if(e, [param](const Expected& x) { return x.param == param; });
  return e;
}

// A bandCount of 1 in most cases is the start-up group that nothing replaced. With fewer bands the
// missing ones repeat the last band, for example two bands give ThreshHigh -18 from kMid. A count
// of 7 is read as 3. Out-of-range crossovers clamp, so FreqLow 3000 becomes 2000 and FreqHigh 100
// becomes 500. Swapped HP 5000 and LP 10 both become 1000. Controls clamp 0.01 to 0.1, 1 to 5 and
// 100 to 24.
const HostileCase kHostileCases[] = {
    {"BandCountZeroChangesNothing", [](QBSlot& s) { SetBands(s, 0, {kLow, kMid, kHigh}); }, {}, 1},
    {"NegativeBandCountChangesNothing", [](QBSlot& s) { SetBands(s, -4, {kLow, kMid, kHigh}); }, {}, 1},
    {"OneBandFeedsAllThree",
     [](QBSlot& s) { SetBands(s, 1, {kLow}); },
     {{kFreqLow, 20, 20},
      {kFreqHigh, 20000, 20000},
      {kThreshLow, -24, -24},
      {kThreshMid, -24, -24},
      {kThreshHigh, -24, -24},
      {kRatioLow, 3, 3},
      {kRatioMid, 3, 3},
      {kRatioHigh, 3, 3}},
     1},
    {"TwoBandsFeedLowAndMidHigh",
     [](QBSlot& s) { SetBands(s, 2, {kLow, kMid}); },
     {{kFreqLow, 400, 400},
      {kFreqHigh, 20000, 20000},
      {kThreshLow, -24, -24},
      {kThreshMid, -18, -18},
      {kThreshHigh, -18, -18},
      {kRatioLow, 3, 3},
      {kRatioMid, 5, 5},
      {kRatioHigh, 5, 5}},
     2},
    {"BandCountSevenReadsAsThree", [](QBSlot& s) { SetBands(s, 7, {kLow, kMid, kHigh}); }, ThreeBands(), 3},
    {"DisabledBandKeepsItsRatio",
     [](QBSlot& s) { SetBands(s, 3, {kLow, Disabled(kMid, 8), kHigh}); },
     ThreeBands({{kRatioMid, 8, 8}}),
     3},
    {"DisabledBandWithNonFiniteRatioKeepsTheParameter",
     [](QBSlot& s) { SetBands(s, 3, {kLow, kMid, Disabled(kHigh, kNaN)}); },
     ThreeBandsExcept(kRatioHigh),
     3},
    {"CrossoversBelowTheirRangesAreRaised",
     [](QBSlot& s) { SetBands(s, 3, {With(kLow, &QBBand::freqHi, 5), With(kMid, &QBBand::freqHi, 100), kHigh}); },
     ThreeBands({{kFreqLow, 20, 20}, {kFreqHigh, 500, 500}}),
     3},
    {"CrossoversAboveTheirRangesAreLowered",
     [](QBSlot& s) { SetBands(s, 3, {With(kLow, &QBBand::freqHi, 3000), With(kMid, &QBBand::freqHi, 50000), kHigh}); },
     ThreeBands({{kFreqLow, 2000, 2000}, {kFreqHigh, 20000, 20000}}),
     3},
    {"ThresholdsAndRatiosReachTheTargetsUnclamped",
     [](QBSlot& s) { SetBands(s, 3, {With(kLow, &QBBand::thresholdDb, -100), With(kMid, &QBBand::ratio, 50), kHigh}); },
     ThreeBands({{kThreshLow, -100, -60}, {kRatioMid, 50, 20}}),
     3},
    {"NonFiniteThresholdIsIgnored",
     [](QBSlot& s) { SetBands(s, 3, {kLow, With(kMid, &QBBand::thresholdDb, kNaN), kHigh}); },
     ThreeBandsExcept(kThreshMid),
     3},
    {"NonFiniteCrossoverIsIgnored",
     [](QBSlot& s) { SetBands(s, 3, {With(kLow, &QBBand::freqHi, kInf), kMid, kHigh}); },
     ThreeBandsExcept(kFreqLow),
     3},
    {"NonFiniteRatioIsIgnored",
     [](QBSlot& s) { SetBands(s, 3, {kLow, kMid, With(kHigh, &QBBand::ratio, -kInf)}); },
     ThreeBandsExcept(kRatioHigh),
     3},
    {"HpAndLpAreRaisedAndLoweredIntoTheirRanges",
     [](QBSlot& s) { SetHpLp(s, 5, 50000); },
     {{kHP, 20, 20}, {kLP, 20000, 20000}},
     1},
    {"HpAndLpSwappedMeetAtOneKilohertz",
     [](QBSlot& s) { SetHpLp(s, 5000, 10); },
     {{kHP, 1000, 1000}, {kLP, 1000, 1000}},
     1},
    {"NonFiniteHpIsIgnored", [](QBSlot& s) { SetHpLp(s, kNaN, 9000); }, {{kLP, 9000, 9000}}, 1},
    {"ControlsAreClampedIntoTheirRanges",
     [](QBSlot& s) { SetControls(s, 0.01f, 1, 100); },
     {{kAttack, 0.1, 0.1}, {kRelease, 5, 5}, {kMakeup, 24, 24}},
     1},
    {"NonFiniteMakeupIsIgnored",
     [](QBSlot& s) { SetControls(s, 40, 400, -kInf); },
     {{kAttack, 40, 40}, {kRelease, 400, 400}},
     1},
};

// Distinctive host values, so that any parameter a group should leave alone
// visibly keeps its value.
const std::pair<int, double> kBaseline[] = {
    {kFreqLow, 300},  {kFreqHigh, 6000}, {kThreshLow, -31}, {kThreshMid, -32}, {kThreshHigh, -33},
    {kRatioLow, 2.5}, {kRatioMid, 3.5},  {kRatioHigh, 5.5}, {kAttack, 12},     {kRelease, 150},
    {kMakeup, 1.5},   {kHP, 40},         {kLP, 15000}};

// Reuses the two-instance fixture with one HostileCase per instantiation.
class HostileGroups : public GroupAdoption, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileGroups, AreSanitisedAndClampedOnAdoption) {
  const HostileCase& c = GetParam();
  // One block after setting the baseline puts the host values in place before the slot is edited,
  // so any change afterwards comes from adoption.
  for (const auto& [idx, v] : kBaseline) a.SetParam(idx, v);
  Blocks(a);
  EditOwnSlot(c.edit);
  // Two blocks give adoption time to run.
  Blocks(a, 2);
  // Every parameter is checked, listed or not, so a group that touches a parameter outside its
  // case fails.
  for (const auto& [param, v] : kBaseline) {
    const int idx = param;
    const auto changed = std::find_if(c.changed.begin(), c.changed.end(), [idx](const Expected& e) { return e.param == idx; });
    // A parameter that is not in changed must still hold its baseline value as both target and
    // value.
    if (changed == c.changed.end())
      ExpectParam(idx, v, v);
    else
      ExpectParam(idx, changed->target, changed->value);
  }
  // Band counts that were rejected leave the persisted count at the start-up 1.
  EXPECT_EQ(A().Persisted().BandCount(), c.bandCount);
}

// Names each instantiation after its case, for example
// Cases/HostileGroups.AreSanitisedAndClampedOnAdoption/NonFiniteHpIsIgnored.
INSTANTIATE_TEST_SUITE_P(Cases, HostileGroups, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

}  // namespace
