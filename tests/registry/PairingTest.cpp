// Pairing rules and the settings exchange between partners.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RegistryTestSupport.h"
#include "registry/QuellbridgeSHM.h"

namespace {

using namespace qb;

// Id that the tests use as a pairing target held by none of the five handles. Id maps 'X' to it
// and PeerOf reports it back as "X".
constexpr uint64_t kNobody = 0x00c0ffee00c0ffeeull;

// Five handles named A..E, all joined.
class Instances {
 public:
  // Removes any existing segment, so the five handles start a new registry. They open in array
  // order, A first.
  Instances() {
    qbtest::RemoveSegment();
    for (auto& h : handles) {
      h = std::make_unique<QuellbridgeSHM>();
      h->Open();
    }
  }
  // Maps 'A'..'E' to indexes 0..4. Any other character indexes outside the array, which is why Id
  // handles '0' and 'X' before calling it.
  QuellbridgeSHM& operator[](char name) { return *handles[static_cast<size_t>(name - 'A')]; }
  // Id of a name; '0' is "unpair", 'X' an id no live instance carries.
  uint64_t Id(char name) {
    if (name == '0') return 0;
    if (name == 'X') return kNobody;
    return (*this)[name].InstanceId();
  }
  // Name of the instance a slot's peerId names, "0" or "?" for others.
  std::string PeerOf(char name) {
    // Reads peerId through a separate mapping of shared memory, so the check sees what the slot
    // holds, not what a handle reports through RemoteId.
    qbtest::RawRegistry raw;
    const uint64_t peer = raw.Slot((*this)[name].SlotIndex()).peerId;
    if (peer == 0) return "0";
    if (peer == kNobody) return "X";
    // Linear search over the five ids. For example, if A's slot holds B's InstanceId, the second
    // pass returns "B". An id held by none of them gives "?".
    for (char n = 'A'; n <= 'E'; ++n)
      if (Id(n) == peer) return std::string(1, n);
    return "?";
  }

 private:
  std::array<std::unique_ptr<QuellbridgeSHM>, 5> handles;
};

// One table row. Steps run in order, then each entry of expectedPeers is checked. Names missing
// from the map are not checked.
struct PairingCase {
  std::string name;
  std::vector<std::string> steps;                 // "AB": A pairs with B
  std::map<char, std::string> expectedPeers;  // slot peerId afterwards
};

class PairingRules : public ::testing::TestWithParam<PairingCase> {};

TEST_P(PairingRules, PeerIdsAfterwards) {
  Instances in;
  for (char n = 'A'; n <= 'E'; ++n) ASSERT_TRUE(in[n].IsOpen());
  // step[0] is the actor and step[1] the target, resolved through Id. So "A0" passes 0 (unpair)
  // and "AX" passes kNobody.
  for (const std::string& step : GetParam().steps) in[step[0]].SetRemoteId(in.Id(step[1]));
  for (const auto& [name, peer] : GetParam().expectedPeers) EXPECT_EQ(in.PeerOf(name), peer) << "peer of " << name;
  // The last pairing step's actor works with its target.
  const std::string& last = GetParam().steps.back();
  // steps.back() requires every case to have at least one step. For "A0" this checks that A's
  // RemoteId is 0.
  EXPECT_EQ(in[last[0]].RemoteId(), in.Id(last[1]));
}

// Each row's name becomes the test name. For example, in the third row B has moved on to E, so A's
// later pairing with C leaves B and E paired. In the second row, A pairing with C clears both B
// and D.
INSTANTIATE_TEST_SUITE_P(
    Table, PairingRules,
    ::testing::Values(
        PairingCase{"Mutual", {"AB"}, {{'A', "B"}, {'B', "A"}, {'C', "0"}}},
        PairingCase{"PairingWithAThirdReleasesBothFormerPartners",
                    {"AB", "CD", "AC"},
                    {{'A', "C"}, {'C', "A"}, {'B', "0"}, {'D', "0"}}},
        PairingCase{"FormerPartnerThatMovedOnKeepsItsNewPeer",
                    {"AB", "BE", "AC"},
                    {{'A', "C"}, {'C', "A"}, {'B', "E"}, {'E', "B"}}},
        PairingCase{"UnpairClearsBothSides", {"AB", "A0"}, {{'A', "0"}, {'B', "0"}}},
        PairingCase{"DeadIdSetsOnlyTheOwnSide", {"AX"}, {{'A', "X"}, {'B', "0"}, {'C', "0"}}},
        PairingCase{"RepairingWithTheSamePeerChangesNothing", {"AB", "AB"}, {{'A', "B"}, {'B', "A"}}},
        PairingCase{"PeerPairsBack", {"AB", "BA"}, {{'A', "B"}, {'B', "A"}}},
        PairingCase{"StolenPartner", {"AB", "CB"}, {{'C', "B"}, {'B', "C"}, {'A', "0"}}}),
    [](const ::testing::TestParamInfo<PairingCase>& info) { return info.param.name; });

// A's call already sets B's slot, as the Mutual row shows, but B's RemoteId stays 0 until
// RefreshRemoteId reads it back from the slot.
TEST(Pairing, PartnerLearnsOfThePairingOnItsNextRefresh) {
  Instances in;
  in['A'].SetRemoteId(in.Id('B'));
  EXPECT_EQ(in['B'].RemoteId(), 0u);
  ASSERT_TRUE(in['B'].RefreshRemoteId());
  EXPECT_EQ(in['B'].RemoteId(), in.Id('A'));
}

// The list seen from A leaves out A's own slot and D's closed slot. The rest come in slot order B,
// C, E, with C's display name copied along.
TEST(Pairing, ListLeavesOutTheOwnAndFreeSlots) {
  Instances in;
  in['C'].SetDisplayName("third");
  in['D'].Close();
  const QBInstanceList list = in['A'].ListInstances();
  ASSERT_EQ(list.size(), 3);
  EXPECT_EQ(list[0].instanceId, in.Id('B'));
  EXPECT_EQ(list[1].instanceId, in.Id('C'));
  EXPECT_STREQ(list[1].displayName, "third");
  EXPECT_EQ(list[2].instanceId, in.Id('E'));
}

// WriteBands returns the slot's band sequence after an accepted write, or 0 for a refused one.
// Refused writes leave the count and the sequence as they were.
TEST(Pairing, BandWritesAreLimitedToThreeAndLeaveLaterEntries) {
  Instances in;
  // The second entry carries enabled 5 and a non-zero pad, so the test can see the stored flag
  // turned into 1 and the padding into 0.
  const QBBand five[5] = {{1, 2, -1, 2, 1, {}}, {2, 3, -2, 3, 5, {9, 9, 9}}, {3, 4, -3, 4, 0, {}},
                          {4, 5, -4, 5, 1, {}}, {5, 6, -5, 6, 1, {}}};
  const uint64_t seq = in['A'].WriteBands(SlotTarget::Own, 5, five);
  EXPECT_EQ(seq, 1u);
  qbtest::RawRegistry raw;
  const QBSlot& a = raw.Slot(in['A'].SlotIndex());
  EXPECT_EQ(a.bandCount, 3);
  EXPECT_EQ(a.bands[2].freqHi, 4.0f);
  EXPECT_EQ(a.bands[1].enabled, 1) << "flag stored as 0/1";
  EXPECT_EQ(a.bands[1].pad[0], 0) << "padding stays zero";
  // One entry sets bandCount to 1 and the sequence to 2. Entry 1 keeps freqLo 2 from the first
  // write.
  EXPECT_EQ(in['A'].WriteBands(SlotTarget::Own, 1, &five[4]), 2u);
  EXPECT_EQ(a.bandCount, 1);
  EXPECT_EQ(a.bands[0].freqLo, 5.0f);
  EXPECT_EQ(a.bands[1].freqLo, 2.0f) << "entries beyond the count are left as they were";
  // A negative count is stored as 0 and still advances the sequence, here to 3.
  EXPECT_EQ(in['A'].WriteBands(SlotTarget::Own, -4, nullptr), 3u);
  EXPECT_EQ(a.bandCount, 0);
  // The sequence stays 3 after this null-data write and the NaN write, as checked at the end.
  EXPECT_EQ(in['A'].WriteBands(SlotTarget::Own, 2, nullptr), 0u) << "no entries to copy";
  const QBBand bad{1, NAN, -1, 2, 1, {}};
  EXPECT_EQ(in['A'].WriteBands(SlotTarget::Own, 1, &bad), 0u) << "non-finite values are not stored";
  EXPECT_EQ(a.bandSeq, 3u);
}

// Writes aimed at the peer land in the peer's own slot. The peer's reads and the owner's later
// writes continue the same sequence counters.
TEST(Pairing, PeerGroupWritesReachThePeersOwnReads) {
  Instances in;
  QuellbridgeSHM& a = in['A'];
  QuellbridgeSHM& b = in['B'];
  const QBBand band{100, 900, -30, 8, 1, {}};
  // Before any pairing, writes aimed at the peer find no slot and return 0.
  EXPECT_EQ(a.WriteBands(SlotTarget::Peer, 1, &band), 0u) << "no peer yet";
  EXPECT_EQ(a.WriteHpLp(SlotTarget::Peer, 40, 9000), 0u);
  a.SetRemoteId(b.InstanceId());
  ASSERT_EQ(a.WriteBands(SlotTarget::Peer, 1, &band), 1u);
  ASSERT_EQ(a.WriteHpLp(SlotTarget::Peer, 40, 9000), 1u);
  // Puts attack 20, release 200 and makeup 6 into B's slot. That is B's first controls write, so B
  // reads seq 1.
  a.WriteRemoteControls(20, 200, 6);

  QBBandGroup bands;
  ASSERT_EQ(b.ReadBands(SlotTarget::Own, LockMode::SingleTry, bands), GroupRead::Read);
  EXPECT_EQ(bands.count, 1);
  EXPECT_EQ(bands.seq, 1u);
  EXPECT_EQ(bands.bands[0].thresholdDb, -30.0f);
  QBHpLpGroup hpLp;
  ASSERT_EQ(b.ReadHpLp(SlotTarget::Own, LockMode::SingleTry, hpLp), GroupRead::Read);
  EXPECT_EQ(hpLp.hpHz, 40.0f);
  EXPECT_EQ(hpLp.lpHz, 9000.0f);
  QBControlsGroup controls;
  ASSERT_EQ(b.ReadControls(SlotTarget::Own, LockMode::SingleTry, controls), GroupRead::Read);
  EXPECT_EQ(controls.seq, 1u);
  EXPECT_EQ(controls.makeupDb, 6.0f);
  // The owner's own write continues the same counter.
  EXPECT_EQ(b.WriteControls(10, 100, 0), 2u);
  float at, rel, mk;
  // A reads the controls from B's slot, so it sees B's own write of 10, 100 and 0.
  a.ReadRemoteControls(at, rel, mk);
  EXPECT_EQ(at, 10.0f);
  EXPECT_EQ(rel, 100.0f);
  EXPECT_EQ(mk, 0.0f);
  // And the editor side mirrors the peer.
  ASSERT_EQ(a.ReadBands(SlotTarget::Peer, LockMode::WithRetry, bands), GroupRead::Read);
  EXPECT_EQ(bands.bands[0].freqHi, 900.0f);
}

// With no peer, or a peer id that no slot holds, ReadRemoteControls sets 10, 100 and 0 over the -1
// values the caller set.
TEST(Pairing, RemoteControlsWithoutAPeerAreTheDefaults) {
  Instances in;
  float at = -1, rel = -1, mk = -1;
  in['A'].ReadRemoteControls(at, rel, mk);
  EXPECT_EQ(at, 10.0f);
  EXPECT_EQ(rel, 100.0f);
  EXPECT_EQ(mk, 0.0f);
  in['A'].SetRemoteId(kNobody);
  at = rel = mk = -1;
  in['A'].ReadRemoteControls(at, rel, mk);
  EXPECT_EQ(at, 10.0f);
  EXPECT_EQ(rel, 100.0f);
  EXPECT_EQ(mk, 0.0f);
}

// After B closes, A still reports B's id, but every lookup by that id fails: no spectrum, default
// controls, and peer writes return 0.
TEST(Pairing, DepartedPeerIsNoLongerFound) {
  Instances in;
  QuellbridgeSHM& a = in['A'];
  a.SetRemoteId(in.Id('B'));
  ASSERT_NE(in['B'].WriteControls(77, 777, 7), 0u);
  const uint64_t bId = in.Id('B');
  in['B'].Close();
  EXPECT_EQ(a.RemoteId(), bId) << "still names the departed peer";
  float key[kSpectrumBins];
  EXPECT_FALSE(qbtest::ReadPeerSpectrum(a, key));
  float at, rel, mk;
  a.ReadRemoteControls(at, rel, mk);
  EXPECT_EQ(at, 10.0f);
  const QBBand band{1, 2, 3, 4, 1, {}};
  EXPECT_EQ(a.WriteBands(SlotTarget::Peer, 1, &band), 0u);
  a.WriteRemoteControls(1, 2, 3);
  qbtest::RawRegistry raw;
  // Slot 1 is read as B's former slot. Its attackMs still holds the 77 written before the close,
  // so WriteRemoteControls did not reach it.
  EXPECT_EQ(raw.Slot(1).attackMs, 77.0f) << "the freed slot is not written";
}

TEST(Pairing, BypassFlagsOfAnyInstance) {
  Instances in;
  QuellbridgeSHM& a = in['A'];
  QuellbridgeSHM& b = in['B'];
  EXPECT_EQ(a.ReadBypassOf(b.InstanceId()), false);
  a.SetBypassOf(b.InstanceId(), true);
  EXPECT_EQ(a.ReadBypassOf(b.InstanceId()), true);
  // A's SetBypassOf on B is seen by B's block read and by B's cached flag.
  EXPECT_TRUE(qbtest::ReadOwnBypass(b));
  EXPECT_TRUE(b.CachedBypass());
  // ToggleOwnBypass returns the new state: true turns into false, then back into true.
  EXPECT_EQ(b.ToggleOwnBypass(), false);
  EXPECT_EQ(a.ReadBypassOf(b.InstanceId()), false);
  EXPECT_EQ(b.ToggleOwnBypass(), true);
  EXPECT_TRUE(b.CachedBypass());
  // Id 0 and kNobody read as false. Setting them changes nothing, as A's own flag still reads
  // false.
  EXPECT_EQ(a.ReadBypassOf(0), false);
  EXPECT_EQ(a.ReadBypassOf(kNobody), false);
  a.SetBypassOf(0, true);
  a.SetBypassOf(kNobody, true);
  EXPECT_EQ(a.ReadBypassOf(a.InstanceId()), false);
}

// Each accepted write returns the previous sequence plus one. Non-finite values are refused with 0
// and use up no number, so the next accepted write gets 3.
TEST(Pairing, ControlsCountersIncreaseByOne) {
  Instances in;
  EXPECT_EQ(in['A'].WriteControls(1, 10, 0), 1u);
  EXPECT_EQ(in['A'].WriteControls(2, 20, 0), 2u);
  EXPECT_EQ(in['A'].WriteControls(NAN, 20, 0), 0u);
  EXPECT_EQ(in['A'].WriteControls(3, INFINITY, 0), 0u);
  EXPECT_EQ(in['A'].WriteControls(3, 30, 0), 3u);
}

}  // namespace
