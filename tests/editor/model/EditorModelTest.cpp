// The editor's model against real plug-in objects in one process, its poll
// on a thread of its own: the band mapping, adoption of the partner's edits,
// the partner's mirror, the sweep, the name restore and shadow replay,
// parameters automated while the editor is open, and contention for the
// registry lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#include "EditorModelFixture.h"
#include "registry/PersistedState.h"
#include "registry/SettledNames.h"

namespace {

using namespace qb;
using qbtest::OpenEditor;

// Sets every field the tests compare. enabled defaults to true.
SpectralBand Band(float lo, float hi, float thresholdDb, float ratio, bool enabled = true) {
  SpectralBand b;
  b.freqLo = lo;
  b.freqHi = hi;
  b.thresholdDb = thresholdDb;
  b.ratio = ratio;
  b.enabled = enabled;
  return b;
}

// Clears the list, then appends in order.
void SetList(BandList& list, std::initializer_list<SpectralBand> bands) {
  list.count = 0;
  for (const SpectralBand& b : bands) list[list.count++] = b;
}

// Two instances with an editor each, paired.
class PairedEditors : public ::testing::Test {
 protected:
  // Only a is given a remote id before opening. b's tests later expect b's remote to be a once it
  // has polled.
  void SetUp() override {
    ASSERT_TRUE(view.Mapped());
    a.Registry().SetRemoteId(b.Id());
    a.Open();
    b.Open();
  }
  // Copies the slot under the registry lock so the caller reads a consistent snapshot. If the id
  // has no alive slot, the result is all zeros.
  QBSlot SlotOf(uint64_t id) {
    QBSlot copy{};
    view.Locked([&](QBRegistry& r) {
      const int i = FindAliveSlot(r, id);
      if (i >= 0) copy = r.slots[i];
    });
    return copy;
  }

  // Declared first, so the registry segment is removed before a and b are constructed, because
  // members initialise in declaration order.
  qbtest::FreshRegistry fresh;
  OpenEditor a, b;
  qbtest::RegistryView view;
};

// ---- The band list and the engine's parameters ----------------------------

struct MappingCase {
  const char* what;
  std::vector<SpectralBand> bands;
  double freqLow, freqHigh;
  double thresholds[3], ratios[3];
  bool enabled[3];
};

class EngineMapping : public ::testing::TestWithParam<MappingCase> {};

// Each case is a worked mapping. With two bands the crossovers are 700 and 20000, and band 1
// drives both the mid and high engine bands: thresholds −31, −12, −12 and flags true, false,
// false. In the clamp case, 5000 becomes 2000 for freqLow and 300 becomes 500 for freqHigh.
TEST_P(EngineMapping, ListBecomesTheEightBandParametersAndTheFlags) {
  const MappingCase& c = GetParam();
  qbtest::FreshRegistry fresh;
  OpenEditor e;
  e.Open();
  e.Edit([&](EditorModel& m, EditorModelState& s) {
    s.localBands.count = 0;
    for (const SpectralBand& b : c.bands) s.localBands[s.localBands.count++] = b;
    // Called with the mutex held, as Edit guarantees.
    m.syncBandsToDSP();
  });
  EXPECT_DOUBLE_EQ(e.Plugin().ParamValue(kFreqLow), c.freqLow) << c.what;
  EXPECT_DOUBLE_EQ(e.Plugin().ParamValue(kFreqHigh), c.freqHigh) << c.what;
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(e.Plugin().ParamValue(kThreshLow + k), c.thresholds[k], 1e-4) << c.what << " band " << k;
    // A disabled band's ratio is the engine's business (it does not duck).
    if (c.enabled[k]) {
      EXPECT_NEAR(e.Plugin().ParamValue(kRatioLow + k), c.ratios[k], 1e-4) << c.what << " band " << k;
    }
    // The per-band enabled flags go to persisted state, not to parameters.
    EXPECT_EQ(e.Plugin().Persisted().BandEnabled(k), c.enabled[k]) << c.what << " band " << k;
  }
  // The persisted count equals the list length, including one.
  EXPECT_EQ(e.Plugin().Persisted().BandCount(), static_cast<int>(c.bands.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineMapping,
    ::testing::Values(
        MappingCase{"one band: everything from band 0, crossovers 20 / 20000",
                    {Band(20, 20000, -31, 3)}, 20, 20000, {-31, -31, -31}, {3, 3, 3}, {true, true, true}},
        MappingCase{"two bands: (0, 1, 1)",
                    {Band(20, 700, -31, 3), Band(700, 20000, -12, 9, false)}, 700, 20000, {-31, -12, -12},
                    {3, 1, 1}, {true, false, false}},
        MappingCase{"three bands",
                    {Band(20, 300, -31, 3), Band(300, 4000, -12, 9), Band(4000, 20000, -5, 2)}, 300, 4000,
                    {-31, -12, -5}, {3, 9, 2}, {true, true, true}},
        MappingCase{"crossovers clamped: 5000 -> 2000, 300 -> 500",
                    {Band(20, 5000, -31, 3), Band(5000, 300, -12, 9), Band(300, 20000, -5, 2)}, 2000, 500,
                    {-31, -12, -5}, {3, 9, 2}, {true, true, true}}));

// Band 1 (300 to 200) is invalid, so the list comes from the crossovers 1500 and 600, which are
// kept unordered. Opening must not rewrite either parameter, and the name comes from the plug-in.
TEST(EditorInit, CrossoversOutOfOrderStayAsTheyAre) {
  qbtest::FreshRegistry fresh;
  OpenEditor e;
  e.driver.SetParam(kFreqLow, 1500);
  e.driver.SetParam(kFreqHigh, 600);
  e.Plugin().Persisted().SetBandCount(3);
  e.Plugin().Persisted().SetBandFreqs({20, 300, 300, 200, 0, 0});  // band 1 invalid: from the crossovers
  e.Open();
  const EditorModelState s = e.Snapshot();
  ASSERT_EQ(s.localBands.count, 3);
  EXPECT_EQ(s.localBands[0].freqHi, 1500);
  EXPECT_EQ(s.localBands[1].freqLo, 1500);
  EXPECT_EQ(s.localBands[1].freqHi, 600);
  EXPECT_EQ(s.localBands[2].freqLo, 600);
  EXPECT_DOUBLE_EQ(e.Plugin().ParamValue(kFreqLow), 1500);
  EXPECT_DOUBLE_EQ(e.Plugin().ParamValue(kFreqHigh), 600);
  char name[kNameSize];
  e.Plugin().GetInstanceName(name);
  EXPECT_STREQ(s.instanceName, name);
}

// With one band, the low engine band's −50 is ignored. The list shows the mid band's threshold and
// ratio, and the parameters stay as they were.
TEST(EditorInit, OneBandShowsTheEngineBandThatCoversIt) {
  qbtest::FreshRegistry fresh;
  OpenEditor e;
  e.driver.SetParam(kThreshLow, -50);  // the low engine band is empty with one band
  e.driver.SetParam(kThreshMid, -27);
  e.driver.SetParam(kRatioMid, 6);
  e.Open();
  const EditorModelState s = e.Snapshot();
  ASSERT_EQ(s.localBands.count, 1);
  EXPECT_EQ(s.localBands[0].thresholdDb, -27);
  EXPECT_EQ(s.localBands[0].ratio, 6);
  EXPECT_DOUBLE_EQ(e.Plugin().ParamValue(kThreshMid), -27) << "opening the editor changes nothing audible";
}

// Every slot is alive with a current heartbeat, so this instance gets no slot (SlotIndex < 0).
// Parameters must still follow the list, and lastBandSeq stays 0 because nothing is published.
TEST(EditorInit, WithoutAFreeSlotTheParametersStillFollowTheList) {
  qbtest::RemoveSegment();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  qbtest::PrepareSegment(kRegistrySize, [&](QBRegistry& r) {
    qbtest::MakeValid(r);
    // The heartbeat is now, so no sweep frees these slots during the test.
    for (int i = 0; i < kSlotCount; ++i) qbtest::MakeAliveSlot(r, i, 0x5000 + static_cast<uint64_t>(i), now);
  }, /*fresh=*/true);
  OpenEditor e;
  ASSERT_LT(e.Registry().SlotIndex(), 0);
  e.Open();
  e.Edit([&](EditorModel& m, EditorModelState& s) {
    SetList(s.localBands, {Band(20, 400, -30, 5), Band(400, 20000, -10, 2)});
    m.syncBandsToDSP();
    EXPECT_EQ(s.lastBandSeq, 0u);
  });
  EXPECT_DOUBLE_EQ(e.Plugin().ParamValue(kFreqLow), 400);
  EXPECT_DOUBLE_EQ(e.Plugin().ParamValue(kThreshMid), -10);
}

// ---- The partner's edits and mirror ----------------------------------------

TEST_F(PairedEditors, BandsThePartnersEditorWroteAreAdoptedAndWrittenBack) {
  // Both poll first so b knows a is its remote before writing.
  a.Poll();
  b.Poll();
  const uint64_t before = SlotOf(a.Id()).bandSeq;
  b.Edit([&](EditorModel& m, EditorModelState& s) {
    ASSERT_EQ(s.remoteId, a.Id());
    SetList(s.remoteBands, {Band(20, 250, -33, 6), Band(250, 20000, -9, 2, false)});
    // b's push writes a's slot and raises its bandSeq by one, which b records as
    // lastRemoteBandSeq.
    m.pushRemoteBandsToSHM();
    EXPECT_EQ(s.lastRemoteBandSeq, before + 1);
  });
  // a's poll sees the new sequence, adopts the list into its parameters and flags, then writes its
  // own list back. That gives before + 2. Later polls do not adopt again because the sequence is
  // unchanged.
  a.Poll();
  const EditorModelState s = a.Snapshot();
  ASSERT_EQ(s.localBands.count, 2);
  EXPECT_EQ(s.localBands[0].thresholdDb, -33);
  EXPECT_EQ(s.localBands[1].thresholdDb, -9);
  EXPECT_FALSE(s.localBands[1].enabled);
  EXPECT_EQ(s.localBands[1].ratio, 2) << "a disabled band keeps its ratio in the list";
  EXPECT_DOUBLE_EQ(a.Plugin().ParamValue(kFreqLow), 250);
  EXPECT_DOUBLE_EQ(a.Plugin().ParamValue(kThreshLow), -33);
  EXPECT_DOUBLE_EQ(a.Plugin().ParamValue(kThreshHigh), -9);
  EXPECT_FALSE(a.Plugin().Persisted().BandEnabled(1));
  EXPECT_EQ(SlotOf(a.Id()).bandSeq, before + 2) << "the partner's write, then the write-back";
  EXPECT_EQ(s.lastBandSeq, before + 2);
  a.Poll(3);
  EXPECT_EQ(SlotOf(a.Id()).bandSeq, before + 2) << "adopted once";
}

// bandSeq 0 marks bands never written, so a count of 2 alone mirrors nothing. hpHz is mirrored
// separately through hpLpSeq. Once bands exist and bandSeq is 5, they are mirrored.
TEST_F(PairedEditors, PartnerBandsAreMirroredOnlyOnceWritten) {
  view.Locked([&](QBRegistry& r) {
    QBSlot& s = r.slots[FindAliveSlot(r, b.Id())];
    s.bandSeq = 0;
    s.bandCount = 2;
    s.hpHz = 66;
    s.hpLpSeq = 4;
  });
  a.Poll();
  EditorModelState s = a.Snapshot();
  EXPECT_EQ(s.remoteBands.count, 0);
  EXPECT_EQ(s.lastRemoteBandSeq, 0u);
  EXPECT_EQ(s.remoteHpHz, 66);
  EXPECT_EQ(s.remoteHpLpSeq, 4u);
  view.Locked([&](QBRegistry& r) {
    QBSlot& slot = r.slots[FindAliveSlot(r, b.Id())];
    slot.bands[0] = QBBand{20, 900, -40, 7, 1, {}};
    slot.bands[1] = QBBand{900, 20000, -3, 1.5f, 1, {}};
    slot.bandSeq = 5;
  });
  a.Poll();
  s = a.Snapshot();
  ASSERT_EQ(s.remoteBands.count, 2);
  EXPECT_EQ(s.remoteBands[0].thresholdDb, -40);
  EXPECT_EQ(s.remoteBands[1].ratio, 1.5f);
  EXPECT_EQ(s.lastRemoteBandSeq, 5u);
}

// An empty push still bumps the partner's sequence. It sets the partner's bandCount and the
// persisted shadow to 0.
TEST_F(PairedEditors, PushingNoBandsEmptiesThePartnersListAndForgetsTheShadow) {
  a.Poll();
  a.Edit([&](EditorModel& m, EditorModelState& s) {
    SetList(s.remoteBands, {Band(20, 500, -20, 4), Band(500, 20000, -20, 4)});
    m.pushRemoteBandsToSHM();
  });
  // The shadow in a's persisted state records the bands pushed to the partner.
  EXPECT_EQ(a.Plugin().Persisted().GetShadowPeer().bandCount, 2);
  EXPECT_EQ(SlotOf(b.Id()).bandCount, 2);
  const uint64_t seq = SlotOf(b.Id()).bandSeq;
  a.Edit([&](EditorModel& m, EditorModelState& s) {
    s.remoteBands.count = 0;
    m.pushRemoteBandsToSHM();
    EXPECT_EQ(s.lastRemoteBandSeq, seq + 1);
  });
  EXPECT_EQ(SlotOf(b.Id()).bandCount, 0);
  EXPECT_EQ(a.Plugin().Persisted().GetShadowPeer().bandCount, 0);
}

// hpLpSeq stays put across polls while the values are unchanged.
TEST_F(PairedEditors, OwnHighAndLowPassArePublishedOnlyWhenTheyChange) {
  a.Poll(3);
  const uint64_t seq = SlotOf(a.Id()).hpLpSeq;
  a.Poll(5);
  EXPECT_EQ(SlotOf(a.Id()).hpLpSeq, seq) << "unchanged values are not republished";
  // The partner's editor moves this instance's high-pass; the audio path has
  // not adopted it yet. The poll must not overwrite it.
  ASSERT_NE(b.Registry().WriteHpLp(SlotTarget::Peer, 80, 9000), 0u);
  // b's Peer write sets a's hpHz before a's audio path applies it. a's poll must keep the 80
  // instead of publishing its old parameter.
  a.Poll(3);
  EXPECT_EQ(SlotOf(a.Id()).hpHz, 80);
  a.Process(2);  // adopted by the audio path
  EXPECT_DOUBLE_EQ(a.Plugin().ParamValue(kHP), 80);
  a.driver.SetParam(kLP, 15000);  // automation
  a.Poll();
  EXPECT_EQ(SlotOf(a.Id()).lpHz, 15000);
  EXPECT_EQ(SlotOf(a.Id()).hpHz, 80);
}

// Polls until the counter sits one short of a sweep, so the next poll sweeps and resets it to 0.
TEST_F(PairedEditors, DeadSlotsAreSweptEverySixtyPolls) {
  a.Poll(EditorModel::kPollsPerSweep - 1 - a.model->SweepCounter());
  EXPECT_EQ(a.model->SweepCounter(), EditorModel::kPollsPerSweep - 1);
  // Start on a fresh second so "10 seconds old" stays exactly that.
  const time_t start = std::time(nullptr);
  while (std::time(nullptr) == start) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Starting on a fresh second leaves almost a full second before the clock ticks. The boundary
  // cases: 11 s old is freed and 10 s old is kept.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  view.Locked([&](QBRegistry& r) {
    qbtest::MakeAliveSlot(r, 14, 0xdead11, now - 11);
    qbtest::MakeAliveSlot(r, 15, 0xdead10, now - 10);
  });
  a.Poll();
  EXPECT_EQ(a.model->SweepCounter(), 0);
  EXPECT_EQ(view.SlotOf(0xdead11), -1) << "11 s without a heartbeat: freed";
  EXPECT_EQ(view.SlotOf(0xdead10), 15) << "10 s: kept";
}

// ---- Re-pairing by name and the shadow --------------------------------------

TEST(NameRestore, PairsWithTheRememberedNameOnceSettledAndReplaysTheShadowOnce) {
  // a remembers the partner name "Partner" and one shadow band, but no instance has that name yet,
  // so a stays unpaired.
  qbtest::FreshRegistry fresh;
  OpenEditor a, b;
  qbtest::RegistryView view;
  PersistedState& persisted = a.Plugin().Persisted();
  persisted.SetPeerName("Partner");
  const QBBand shadowBand{30, 15000, -44, 8, 1, {}};
  persisted.RecordShadowPeerBands(&shadowBand, 1);
  a.Open();
  a.Poll(5);
  EXPECT_EQ(a.Snapshot().remoteId, 0u);

  const int64_t renamed = MonotonicMs();
  b.Plugin().SetInstanceName("Partner");
  uint64_t bandSeqBefore = 0;
  view.Locked([&](QBRegistry& r) { bandSeqBefore = r.slots[FindAliveSlot(r, b.Id())].bandSeq; });
  // Polls until a pairs, giving up after four settle periods. The check below requires that
  // pairing waited at least one full kNameSettleMs after the rename.
  while (a.Snapshot().remoteId == 0 && MonotonicMs() - renamed < 4 * kNameSettleMs) {
    a.Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  EXPECT_GE(MonotonicMs() - renamed, kNameSettleMs) << "not before the name has settled";
  ASSERT_EQ(a.Snapshot().remoteId, b.Id());
  // Extra polls check that the shadow band (threshold −44) is written into b's slot exactly once,
  // bandSeq + 1, and marked applied.
  a.Poll(30);
  QBSlot slot{};
  view.Locked([&](QBRegistry& r) { slot = r.slots[FindAliveSlot(r, b.Id())]; });
  EXPECT_EQ(slot.peerId, a.Id());
  EXPECT_EQ(slot.bands[0].thresholdDb, -44);
  EXPECT_EQ(slot.bandSeq, bandSeqBefore + 1) << "replayed exactly once";
  EXPECT_TRUE(a.Plugin().Persisted().GetShadowPeer().applied);
}

// ---- Parameters changed while the editor is open -----------------------------

TEST_F(PairedEditors, AutomationIsFollowedMirroredAndKeptByLaterEdits) {
  // Three bands give two crossovers, so kFreqLow moves the boundary between bands 0 and 1, and
  // kThreshMid belongs to band 1.
  a.Edit([&](EditorModel& m, EditorModelState& s) {
    SetList(s.localBands, {Band(20, 200, -20, 4), Band(200, 5000, -20, 4), Band(5000, 20000, -20, 4)});
    m.syncBandsToDSP();
  });
  a.Poll();
  b.Poll();
  a.driver.SetParam(kThreshMid, -37);  // the host automates
  a.driver.SetParam(kFreqLow, 333);
  // The poll follows automated parameters into the list, here band 1's threshold −37 and the
  // boundary 333. The slot then carries them to b's mirror.
  a.Poll();
  EditorModelState s = a.Snapshot();
  EXPECT_EQ(s.localBands[1].thresholdDb, -37);
  EXPECT_EQ(s.localBands[0].freqHi, 333);
  EXPECT_EQ(s.localBands[1].freqLo, 333);
  b.Poll();
  const EditorModelState mirror = b.Snapshot();
  ASSERT_EQ(mirror.remoteBands.count, 3);
  EXPECT_EQ(mirror.remoteBands[1].thresholdDb, -37) << "the partner's editor shows it";
  EXPECT_EQ(mirror.remoteBands[0].freqHi, 333);

  // A later edit of another band keeps the automated values...
  a.Edit([&](EditorModel& m, EditorModelState& st) {
    st.localBands[2].thresholdDb = -5;
    m.syncBandsToDSP();
  });
  EXPECT_DOUBLE_EQ(a.Plugin().ParamValue(kThreshHigh), -5);
  EXPECT_DOUBLE_EQ(a.Plugin().ParamValue(kThreshMid), -37);
  EXPECT_DOUBLE_EQ(a.Plugin().ParamValue(kFreqLow), 333);
  // ...also when the automation moved again since the last poll.
  a.driver.SetParam(kFreqLow, 444);
  // kFreqLow moved to 444 after the last poll. syncBandsToDSP first takes the current parameters
  // into the list, so band 0's upper edge reads 444 and the edit of band 2 leaves it there.
  a.Edit([&](EditorModel& m, EditorModelState& st) {
    st.localBands[2].ratio = 7;
    m.syncBandsToDSP();
    EXPECT_EQ(st.localBands[0].freqHi, 444);
  });
  EXPECT_DOUBLE_EQ(a.Plugin().ParamValue(kFreqLow), 444);
  EXPECT_DOUBLE_EQ(a.Plugin().ParamValue(kRatioHigh), 7);
}

// While a gesture on kFreqLow is open, polls leave the list alone. After EndParamGesture, the next
// poll takes the 900.
TEST_F(PairedEditors, ADraggedControlIsNotFollowed) {
  a.Edit([&](EditorModel& m, EditorModelState& s) {
    SetList(s.localBands, {Band(20, 200, -20, 4), Band(200, 20000, -20, 4)});
    m.syncBandsToDSP();
    m.BeginParamGesture(kFreqLow);
  });
  a.driver.SetParam(kFreqLow, 900);
  a.Poll();
  EXPECT_EQ(a.Snapshot().localBands[0].freqHi, 200);
  a.Edit([](EditorModel& m, EditorModelState&) { m.EndParamGesture(kFreqLow); });
  a.Poll();
  EXPECT_EQ(a.Snapshot().localBands[0].freqHi, 900);
}

// ---- Spectra ------------------------------------------------------------------

TEST_F(PairedEditors, BothSpectraShowTheTones) {
  // Index of the loudest display point.
  auto loudest = [](const float (&curve)[kDisplayBands]) {
    return static_cast<int>(std::max_element(curve, curve + kDisplayBands) - curve);
  };
  a.Poll(2);
  EditorModelState s = a.Snapshot();
  // Before any audio, both curves sit at kFloorDb.
  EXPECT_NEAR(*std::max_element(s.localSpectrum, s.localSpectrum + kDisplayBands), kFloorDb, 1e-3);
  EXPECT_NEAR(*std::max_element(s.remoteSpectrum, s.remoteSpectrum + kDisplayBands), kFloorDb, 1e-3);
  for (int round = 0; round < 12; ++round) {
    a.Process(8, 1000.0, 0.5);
    b.Process(8, 4000.0, 0.5);
    a.Poll(2);
  }
  s = a.Snapshot();
  // Display point j is at 10^(1.30103 + (j + 0.5) * 3 / 256) Hz.
  auto pointOf = [](double hz) { return static_cast<int>((std::log10(hz) - 1.30103) * 256.0 / 3.0); };
  EXPECT_NEAR(loudest(s.localSpectrum), pointOf(1000.0), 2);
  EXPECT_NEAR(loudest(s.remoteSpectrum), pointOf(4000.0), 2);
  EXPECT_GT(s.localSpectrum[loudest(s.localSpectrum)], -40.0f);
  // The own curve is published for the partner's editor.
  EXPECT_EQ(SlotOf(a.Id()).editorSpectrum[100], s.localSpectrum[100]);
}

// ---- Contention -----------------------------------------------------------------

void ExpectNoFallbacks(const EditorModelState& s, const char* when) {
  EXPECT_GT(*std::max_element(s.remoteSpectrum, s.remoteSpectrum + kDisplayBands), -90.0f) << when;
  EXPECT_EQ(s.remoteBands.count, 2) << when;
  EXPECT_EQ(s.remoteHpHz, 55) << when;
  EXPECT_EQ(s.instances.count, 1) << when;
  EXPECT_NE(s.remoteId, 0u) << when;
}

// b publishes two bands, HP 55 and a 2000 Hz spectrum. a must keep showing them while another
// holder keeps the registry lock for 300 ms and then 700 ms stretches.
TEST_F(PairedEditors, ALockHeldElsewhereNeverMakesTheEditorFallBack) {
  b.Edit([&](EditorModel& m, EditorModelState& s) {
    SetList(s.localBands, {Band(20, 800, -25, 4), Band(800, 20000, -15, 4)});
    m.syncBandsToDSP();
  });
  ASSERT_NE(b.Registry().WriteHpLp(SlotTarget::Own, 55, 20000), 0u);
  b.Process(20, 2000.0, 0.5);
  a.Poll(4);
  ExpectNoFallbacks(a.Snapshot(), "before");
  const EditorModelState before = a.Snapshot();
  for (int holdMs : {300, 700}) {
    // Polls run while the hog holds the lock. Afterwards the mirrored edges and instance list must
    // match the state from before.
    qbtest::LockHog hog(view, holdMs, 30);
    ASSERT_TRUE(hog.WaitUntilHeld());
    for (int poll = 0; poll < 8; ++poll) {
      a.Poll();
      ExpectNoFallbacks(a.Snapshot(), holdMs == 300 ? "short holds" : "long holds");
    }
    EXPECT_GT(hog.Stop(), 1);
  }
  a.Poll(4);
  const EditorModelState after = a.Snapshot();
  ExpectNoFallbacks(after, "after");
  EXPECT_EQ(after.remoteBands[0].freqHi, before.remoteBands[0].freqHi);
  EXPECT_EQ(after.instances[0].instanceId, b.Id());
}

// ---- Threads ---------------------------------------------------------------------

TEST_F(PairedEditors, PollsEditsAutomationAndAudioRunTogether) {
  // One audio thread, two UI threads and this thread's automation run at once. Each model is
  // touched only under its mutex or by its own UI thread.
  std::atomic<bool> stop{false};
  std::thread audio([&] {
    while (!stop) {
      a.Process(2, 1000.0, 0.5);
      b.Process(2, 3000.0, 0.5);
    }
  });
  std::thread uiA([&] {
    for (int i = 0; i < 200; ++i) {
      a.model->pollAndSyncSHM();
      a.Edit([&](EditorModel& m, EditorModelState& s) {
        SetList(s.localBands, {Band(20, 100.0f + static_cast<float>(i), -20, 4), Band(100.0f + static_cast<float>(i), 20000, -10, 3)});
        m.syncBandsToDSP();
        // a pushes a one-band list to b on every iteration, so b's final list has one band.
        SetList(s.remoteBands, {Band(20, 900, -30.0f + static_cast<float>(i % 10), 5)});
        m.pushRemoteBandsToSHM();
      });
    }
  });
  std::thread uiB([&] {
    for (int i = 0; i < 200; ++i) b.model->pollAndSyncSHM();
  });
  for (int i = 0; i < 200; ++i) a.driver.SetParam(kThreshMid, -40.0 + (i % 20));  // automation
  uiA.join();
  uiB.join();
  stop = true;
  audio.join();
  a.Poll(2);
  b.Poll(2);
  // After joining, every spectrum value and parameter must be finite and each list non-empty.
  for (OpenEditor* e : {&a, &b}) {
    const EditorModelState s = e->Snapshot();
    for (float v : s.localSpectrum) ASSERT_TRUE(std::isfinite(v));
    for (float v : s.remoteSpectrum) ASSERT_TRUE(std::isfinite(v));
    ASSERT_GE(s.localBands.count, 1);
    for (int p = 0; p < kNumParams; ++p) ASSERT_TRUE(std::isfinite(e->Plugin().ParamValue(p)));
  }
  EXPECT_EQ(b.Snapshot().localBands.count, 1) << "b adopted what a's editor last wrote";
}

}  // namespace
