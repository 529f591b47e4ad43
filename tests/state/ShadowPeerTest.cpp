// The shadow copy of the peer (recording, arming, the single replay into the
// peer's slot) and re-pairing by name after a restore, without an editor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "StateTestSupport.h"
#include "core/Parameters.h"

namespace {

using qb::QBBand;
using qb::ShadowPeer;
using qbstate::Band;
using qbstate::CountersOf;
using qbstate::Counters;

// ---- Recording ------------------------------------------------------------------------

TEST(ShadowPeerRecord, ClearForgetsThePeerWithRatiosFour) {
  ShadowPeer s;
  const QBBand bands[2] = {Band(20, 300, -30, 5, false), Band(300, 20000, -31, 6, true)};
  s.RecordBands(bands, 2);
  s.RecordHpLp(90, 9000);
  s.RecordControls(1, 2, 3);
  s.applied = true;
  // The applied flag is set before Clear so the test shows that Clear also drops it. A cleared
  // shadow is then not armed, and it falls back to the defaults checked below: ratio 4 and enabled
  // true, not zero, with range 20/20000 and controls 10/100/0.
  s.Clear();
  EXPECT_EQ(s.bandCount, 0);
  // There are six edges, a lo/hi pair for each of three bands.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(s.freqs[i], 0.0f);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.thresholds[i], 0.0f);
    EXPECT_EQ(s.ratios[i], 4.0f);
    EXPECT_TRUE(s.enabled[i]);
  }
  EXPECT_EQ(s.hp, 20.0f);
  EXPECT_EQ(s.lp, 20000.0f);
  EXPECT_EQ(s.attack, 10.0f);
  EXPECT_EQ(s.release, 100.0f);
  EXPECT_EQ(s.makeup, 0.0f);
  EXPECT_FALSE(s.applied);
  EXPECT_FALSE(s.Armed());
}

TEST(ShadowPeerRecord, NoBandsClearTheShadow) {
  const QBBand bands[1] = {Band(20, 20000, -30, 5, true)};
  // A count of zero or below resets the shadow after a one-band record, just as Clear does. The
  // ratio of 4 shows a reset to defaults rather than a zero fill.
  for (int count : {0, -1}) {
    ShadowPeer s;
    s.RecordBands(bands, 1);
    s.RecordBands(bands, count);
    EXPECT_EQ(s.bandCount, 0) << count;
    EXPECT_EQ(s.ratios[0], 4.0f) << count;
  }
  ShadowPeer s;
  s.RecordBands(bands, 1);
  // A null band array resets the shadow too, even with a positive count.
  s.RecordBands(nullptr, 3);
  EXPECT_EQ(s.bandCount, 0);
  EXPECT_EQ(s.ratios[2], 4.0f);
}

TEST(ShadowPeerRecord, FewerBandsKeepTheLaterControlsButZeroTheirEdges) {
  ShadowPeer s;
  const QBBand three[3] = {Band(20, 200, -10, 2, true), Band(200, 2000, -20, 3, true),
                           Band(2000, 20000, -30, 9, false)};
  s.RecordBands(three, 3);
  // With applied set, the Armed check below shows that a new band record re-arms the shadow.
  s.applied = true;
  const QBBand two[2] = {Band(20, 500, -11, 4, false), Band(500, 20000, -21, 5, true)};
  // With two bands recorded over three, the edges past band two become zero. Band three's
  // threshold -30, ratio 9 and disabled state are kept.
  s.RecordBands(two, 2);
  EXPECT_EQ(s.bandCount, 2);
  const float edges[6] = {20, 500, 500, 20000, 0, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(s.freqs[i], edges[i]) << i;
  EXPECT_EQ(s.thresholds[1], -21.0f);
  EXPECT_FALSE(s.enabled[0]);
  EXPECT_EQ(s.thresholds[2], -30.0f);
  EXPECT_EQ(s.ratios[2], 9.0f);
  EXPECT_FALSE(s.enabled[2]);
  EXPECT_TRUE(s.Armed());

  const QBBand five[5] = {three[0], three[1], three[2], three[0], three[1]};
  s.RecordBands(five, 5);
  // Five bands are clamped to the three the shadow holds.
  EXPECT_EQ(s.bandCount, 3);
}

TEST(ShadowPeerRecord, RangeOrControlsAloneMakeAShadowOfOneBand) {
  ShadowPeer s;
  // A range record alone counts as one band and arms the shadow. That band has no recorded edges,
  // so it is not well-formed.
  s.RecordHpLp(120, 8000);
  EXPECT_EQ(s.bandCount, 1);
  EXPECT_TRUE(s.Armed());
  EXPECT_FALSE(s.HasWellFormedBand());
  ShadowPeer t;
  t.RecordControls(5, 50, -1);
  EXPECT_EQ(t.bandCount, 1);
  const QBBand two[2] = {Band(20, 500, -11, 4, true), Band(500, 20000, -21, 5, true)};
  t.RecordBands(two, 2);
  t.applied = true;
  // Once two bands are recorded, a later range record leaves the count at 2 and re-arms the shadow
  // despite applied.
  t.RecordHpLp(30, 15000);
  EXPECT_EQ(t.bandCount, 2);
  EXPECT_TRUE(t.Armed());
}

// ---- Replay into the peer's slot ------------------------------------------------------------

struct Pair {
  // Only a's remote id is pointed at b. B() reads a copy of b's slot through the registry lock.
  Pair() { a.plugin->Registry().SetRemoteId(b.plugin->Registry().InstanceId()); }
  qb::QBSlot B() { return registry.SlotOf(*b.plugin); }
  qbtest::PluginDriver a, b;
  qbstate::Registry registry;
};

TEST(ShadowPeerReplay, RangeAloneWritesRangeAndControlsOnceAndLeavesTheBands) {
  Pair p;
  const qb::QBSlot before = p.B();
  p.a.plugin->Persisted().RecordShadowPeerHpLp(80, 9000);
  p.a.plugin->Persisted().ApplyShadowPeerToSHM();
  const qb::QBSlot once = p.B();
  // A range-only replay bumps hpLpSeq and controlsSeq by one each and leaves bandSeq alone. The
  // controls receive the shadow's defaults 10/100/0.
  EXPECT_EQ(CountersOf(once), (Counters{before.bandSeq, before.hpLpSeq + 1, before.controlsSeq + 1}));
  EXPECT_EQ(once.hpHz, 80.0f);
  EXPECT_EQ(once.lpHz, 9000.0f);
  EXPECT_EQ(once.attackMs, 10.0f);
  EXPECT_EQ(once.releaseMs, 100.0f);
  EXPECT_EQ(once.makeupDb, 0.0f);
  // The bytes of the bands must be untouched, since the shadow holds no well-formed band.
  EXPECT_EQ(std::memcmp(once.bands, before.bands, sizeof once.bands), 0);

  // A second apply with no new record changes no counter, so the shadow is replayed once.
  p.a.plugin->Persisted().ApplyShadowPeerToSHM();
  EXPECT_EQ(CountersOf(p.B()), CountersOf(once));

  // A new record arms it again.
  p.a.plugin->Persisted().RecordShadowPeerControls(30, 300, 2);
  p.a.plugin->Persisted().ApplyShadowPeerToSHM();
  const qb::QBSlot twice = p.B();
  EXPECT_EQ(CountersOf(twice), (Counters{once.bandSeq, once.hpLpSeq + 1, once.controlsSeq + 1}));
  EXPECT_EQ(twice.attackMs, 30.0f);
  EXPECT_EQ(twice.makeupDb, 2.0f);
}

TEST(ShadowPeerReplay, WellFormedBandsAreWrittenAndTheAudioPathAdoptsThem) {
  Pair p;
  const QBBand bands[2] = {Band(20, 700, -33, 7, true), Band(700, 20000, -44, 9, false)};
  p.a.plugin->Persisted().RecordShadowPeerBands(bands, 2);
  const uint64_t before = p.B().bandSeq;
  // Two well-formed bands are replayed, so bandSeq rises by exactly one.
  p.a.plugin->Persisted().ApplyShadowPeerToSHM();
  const qb::QBSlot s = p.B();
  EXPECT_EQ(s.bandSeq, before + 1);
  ASSERT_EQ(s.bandCount, 2);
  EXPECT_EQ(s.bands[0].freqHi, 700.0f);
  EXPECT_EQ(s.bands[1].thresholdDb, -44.0f);
  EXPECT_EQ(s.bands[1].enabled, 0);
  // One 512-frame stereo block at 0.1 runs through b, whose audio path then adopts the slot. Band
  // 0's upper edge of 700 becomes kFreqLow and its -33 dB becomes kThreshLow.
  p.b.Run(std::vector<std::vector<double>>(2, std::vector<double>(512, 0.1)), 512);
  EXPECT_DOUBLE_EQ(p.b.plugin->GetParam(qb::kFreqLow)->Value(), 700.0);
  EXPECT_DOUBLE_EQ(p.b.plugin->GetParam(qb::kThreshLow)->Value(), -33.0);
}

TEST(ShadowPeerReplay, APeerThatIsNotAliveGetsNothingUntilTheShadowIsArmedAgain) {
  Pair p;
  const Counters before = CountersOf(p.B());
  p.a.plugin->Registry().SetRemoteId(0x1234567);  // nobody
  p.a.plugin->Persisted().RecordShadowPeerHpLp(80, 9000);
  // With no alive peer, the apply writes nothing and still disarms the shadow. Re-pointing at b
  // and applying again therefore leaves b's counters as they were. Only the new record below makes
  // the replay reach b.
  p.a.plugin->Persisted().ApplyShadowPeerToSHM();
  EXPECT_FALSE(p.a.plugin->Persisted().GetShadowPeer().Armed());
  p.a.plugin->Registry().SetRemoteId(p.b.plugin->Registry().InstanceId());
  p.a.plugin->Persisted().ApplyShadowPeerToSHM();
  EXPECT_EQ(CountersOf(p.B()), before);
  p.a.plugin->Persisted().RecordShadowPeerHpLp(80, 9000);
  p.a.plugin->Persisted().ApplyShadowPeerToSHM();
  EXPECT_EQ(p.B().hpLpSeq, before.hpLp + 1);
}

TEST(ShadowPeerReplay, PickingANewPeerNeverPushesTheFormerPeersSettings) {
  Pair p;
  p.a.plugin->Persisted().RecordShadowPeerHpLp(80, 9000);
  qbtest::PluginDriver c;
  qbstate::Registry registry;
  const Counters before = CountersOf(registry.SlotOf(*c.plugin));
  // What the pairing list does on a pick.
  p.a.plugin->Persisted().ClearShadowPeer();
  p.a.plugin->Registry().SetRemoteId(c.plugin->Registry().InstanceId());
  p.a.plugin->Persisted().SetPeerName("Other");
  p.a.plugin->Persisted().ApplyShadowPeerToSHM();
  EXPECT_EQ(CountersOf(registry.SlotOf(*c.plugin)), before);
}

// ---- Re-pairing by name after a restore -------------------------------------------------

qb::QBStateChunk ChunkNaming(qbtest::PluginDriver& d, const std::string& peerName) {
  // Saves d's state, decodes it as the wire record, names the peer and adds the edited shadow. The
  // tests then restore an instance from the result.
  qb::QBStateChunk c = qbstate::Decode(qbstate::Save(*d.plugin));
  qbstate::SetName(c.peerName, peerName);
  qbstate::SetEditedShadow(c);
  return c;
}

// These values mirror SetEditedShadow: the range 90/11000, the controls 25/250/1.5 and one band
// 100..8000 at -33 dB and 7:1.
void ExpectShadowIn(const qb::QBSlot& s) {
  EXPECT_EQ(s.hpHz, 90.0f);
  EXPECT_EQ(s.lpHz, 11000.0f);
  EXPECT_EQ(s.attackMs, 25.0f);
  EXPECT_EQ(s.releaseMs, 250.0f);
  EXPECT_EQ(s.makeupDb, 1.5f);
  ASSERT_EQ(s.bandCount, 1);
  EXPECT_EQ(s.bands[0].freqLo, 100.0f);
  EXPECT_EQ(s.bands[0].freqHi, 8000.0f);
  EXPECT_EQ(s.bands[0].thresholdDb, -33.0f);
  EXPECT_EQ(s.bands[0].ratio, 7.0f);
}

uint64_t IdOf(qbtest::PluginDriver& d) { return d.plugin->Registry().InstanceId(); }

// The search's clock is the test's: time passes at once, and a step of the
// search is made when the test says (the heartbeats make more, harmlessly).
class RepairByName : public ::testing::Test {
 protected:
  void SetUp() override {
    // The atomic is reset in each test, so Advance calls from an earlier test do not carry over.
    sNowMs = 1'000'000;
    qb::PersistedState::SetSearchClock(&Now);
  }
  void TearDown() override { qb::PersistedState::SetSearchClock(nullptr); }
  static int64_t Now() noexcept { return sNowMs.load(); }
  static void Advance(int64_t ms) { sNowMs += ms; }
  static void Step(qbtest::PluginDriver& d) { d.plugin->Persisted().RepairAndReplayShadow(); }
  // Lets the names settle and steps the searcher.
  static void Settle(qbtest::PluginDriver& d) {
    // The first step sees the name and the second, one settle period later, can act on it.
    Step(d);
    Advance(qb::kNameSettleMs);
    Step(d);
  }

  // Static, because Now is handed over as a plain function pointer and cannot capture state.
  // Atomic, because the heartbeats also run the search and read it.
  static inline std::atomic<int64_t> sNowMs{0};
};

TEST_F(RepairByName, PairsOnceTheNameHasSettledAndReplaysTheShadowOnce) {
  qbtest::PluginDriver a, b;
  b.plugin->SetInstanceName("Quellbridge #2");
  qbstate::Registry registry;
  const Counters before = CountersOf(registry.SlotOf(*b.plugin));

  // Load returns the end position of the read. With startPos 0 that is 354, the whole wire record.
  ASSERT_EQ(qbstate::Load(*a.plugin, qbstate::Encode(ChunkNaming(a, "Quellbridge #2"))), 354);
  Step(a);
  // The same step has not yet sent anything to b.
  EXPECT_EQ(registry.SlotOf(*a.plugin).peerId, 0u) << "not before the name has settled";
  EXPECT_EQ(CountersOf(registry.SlotOf(*b.plugin)), before);
  Advance(qb::kNameSettleMs);
  Step(a);
  EXPECT_EQ(registry.SlotOf(*a.plugin).peerId, IdOf(b));
  EXPECT_EQ(registry.SlotOf(*b.plugin).peerId, IdOf(a));
  const qb::QBSlot s = registry.SlotOf(*b.plugin);
  // Pairing links both slots and replays the shadow once, so each of b's three counters rises by
  // one.
  EXPECT_EQ(CountersOf(s), (Counters{before.bands + 1, before.hpLp + 1, before.controls + 1}));
  ExpectShadowIn(s);

  // After a block of audio, b's parameters carry the replayed range and make-up.
  b.Run(std::vector<std::vector<double>>(2, std::vector<double>(512, 0.1)), 512);
  EXPECT_DOUBLE_EQ(b.plugin->GetParam(qb::kHP)->Value(), 90.0);
  EXPECT_DOUBLE_EQ(b.plugin->GetParam(qb::kMakeup)->Value(), 1.5);
  // Even once the whole search window has passed and both instances have stepped, b keeps a as its
  // peer and is not written again.
  Advance(qb::kNameSearchSeconds * 1000);
  Step(a);
  Step(b);
  EXPECT_EQ(CountersOf(registry.SlotOf(*b.plugin)), CountersOf(s));
  EXPECT_EQ(registry.SlotOf(*b.plugin).peerId, IdOf(a));
}

TEST_F(RepairByName, AnInstancePairedWithALiveOneIsNotTaken) {
  qbtest::PluginDriver a, b, c;
  qbstate::Registry registry;
  b.plugin->SetInstanceName("Drums");
  // Setting b's remote id links both slots, as the check on c's slot below shows.
  b.plugin->Registry().SetRemoteId(IdOf(c));
  const Counters before = CountersOf(registry.SlotOf(*b.plugin));
  qbstate::Load(*a.plugin, qbstate::Encode(ChunkNaming(a, "Drums")));
  Settle(a);
  EXPECT_EQ(registry.SlotOf(*a.plugin).peerId, 0u);
  EXPECT_EQ(registry.SlotOf(*b.plugin).peerId, IdOf(c));
  EXPECT_EQ(registry.SlotOf(*c.plugin).peerId, IdOf(b));
  EXPECT_EQ(CountersOf(registry.SlotOf(*b.plugin)), before);
}

TEST_F(RepairByName, APairingMadeByAnybodyStaysAndGetsNoShadowUnderAnotherName) {
  qbtest::PluginDriver a, b, c;
  qbstate::Registry registry;
  b.plugin->SetInstanceName("Drums");
  // c pairs itself with a before a is restored. RefreshRemoteId lets a see that pairing first.
  c.plugin->Registry().SetRemoteId(IdOf(a));
  const Counters beforeB = CountersOf(registry.SlotOf(*b.plugin));
  const Counters beforeC = CountersOf(registry.SlotOf(*c.plugin));
  a.plugin->Registry().RefreshRemoteId();
  qbstate::Load(*a.plugin, qbstate::Encode(ChunkNaming(a, "Drums")));
  Settle(a);
  EXPECT_EQ(registry.SlotOf(*a.plugin).peerId, IdOf(c));
  EXPECT_EQ(registry.SlotOf(*b.plugin).peerId, 0u);
  EXPECT_EQ(CountersOf(registry.SlotOf(*b.plugin)), beforeB);
  EXPECT_EQ(CountersOf(registry.SlotOf(*c.plugin)), beforeC);
  // a stays with c and writes nothing to either slot. Its shadow stays armed because it was never
  // replayed.
  EXPECT_TRUE(a.plugin->Persisted().GetShadowPeer().Armed());
}

TEST_F(RepairByName, AnInstanceNeverTakesItsPeerBackFromANewerPairing) {
  qbtest::PluginDriver a, b, c;
  qbstate::Registry registry;
  b.plugin->SetInstanceName("Drums");
  qbstate::Load(*a.plugin, qbstate::Encode(ChunkNaming(a, "Drums")));
  Settle(a);
  ASSERT_EQ(registry.SlotOf(*a.plugin).peerId, IdOf(b));
  c.plugin->Registry().SetRemoteId(IdOf(b));  // A is released
  c.plugin->Registry().SetRemoteId(0);        // and B is free again
  // Three full settle periods give the search every chance to take back the now free b. It must
  // not do so.
  for (int i = 0; i < 3; ++i) {
    Advance(qb::kNameSettleMs);
    Step(a);
  }
  EXPECT_EQ(registry.SlotOf(*a.plugin).peerId, 0u);
  EXPECT_EQ(registry.SlotOf(*b.plugin).peerId, 0u);
}

TEST_F(RepairByName, ASlotLeftBehindByAnEndedProcessIsLetGoForTheRealPeer) {
  qbtest::PluginDriver a;
  qbstate::Registry registry;
  // The ghost is written straight into the last slot through the registry, with no plugin behind
  // it.
  constexpr int kGhostSlot = qb::kSlotCount - 1;
  constexpr uint64_t kGhostId = 0x0DEAD0000000BEEFull;
  registry.Edit(kGhostSlot, [](qb::QBSlot& s) {
    s = qb::QBSlot{};
    s.alive = 1;
    s.instanceId = kGhostId;
    qbstate::SetName(s.displayName, "Drums");
    // The heartbeat is stamped in seconds from std::time, so until it is moved back the ghost
    // looks alive and a pairs with it.
    s.heartbeat = static_cast<int64_t>(std::time(nullptr));
  });

  qbstate::Load(*a.plugin, qbstate::Encode(ChunkNaming(a, "Drums")));
  Settle(a);
  EXPECT_EQ(registry.SlotOf(*a.plugin).peerId, kGhostId);  // indistinguishable yet

  qbtest::PluginDriver b;
  b.plugin->SetInstanceName("Drums");
  const Counters before = CountersOf(registry.SlotOf(*b.plugin));
  // Setting the heartbeat 60 seconds back makes the ghost stale to the sweep.
  registry.Edit(kGhostSlot, [](qb::QBSlot& s) { s.heartbeat -= 60; });  // it never beats again

  // The heartbeats sweep it; the search lets it go and takes B once B's name
  // has settled.
  for (int i = 0; i < 80 && registry.SlotOf(*a.plugin).peerId != IdOf(b); ++i) {
    // The real sleep lets the heartbeats run on wall-clock time, and Advance moves the search
    // clock. At most 80 rounds of 100 ms of real time are spent.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Advance(200);
    Step(a);
  }
  EXPECT_EQ(registry.SlotOf(*a.plugin).peerId, IdOf(b));
  EXPECT_EQ(registry.SlotOf(*b.plugin).peerId, IdOf(a));
  const qb::QBSlot s = registry.SlotOf(*b.plugin);
  EXPECT_EQ(CountersOf(s), (Counters{before.bands + 1, before.hpLp + 1, before.controls + 1}));
  ExpectShadowIn(s);
  // The ghost slot is marked dead so it does not stay in the shared registry after the test.
  registry.Edit(kGhostSlot, [](qb::QBSlot& g) { g.alive = 0; });
}

}  // namespace
