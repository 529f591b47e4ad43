// An instance that stalled long enough to be swept: it never writes into the
// slot of the newcomer that took its place, and its heartbeat rejoins.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "RegistryTestSupport.h"
#include "registry/Heartbeat.h"
#include "registry/QuellbridgeSHM.h"

namespace {

using namespace qb;

// Copies the slot's raw bytes, padding included, so a comparison catches any write into the slot.
std::vector<uint8_t> Bytes(const QBSlot& s) {
  const auto* p = reinterpret_cast<const uint8_t*>(&s);
  return std::vector<uint8_t>(p, p + sizeof s);
}

class SlotLossTest : public ::testing::Test {
 protected:
  // stalled opens first and must get slot 0, which Sweep and the raw.Slot(0) checks depend on.
  // Pairing it with editor here sets both slots' peerIds.
  void SetUp() override {
    qbtest::RemoveSegment();
    ASSERT_TRUE(stalled.Open());
    ASSERT_TRUE(editor.Open());
    ASSERT_TRUE(raw.Remap());
    stalled.SetDisplayName("stalled one");
    stalled.SetRemoteId(editor.InstanceId());
    ASSERT_EQ(stalled.SlotIndex(), 0);
  }
  // The stalled instance misses its beats; another editor sweeps it.
  void Sweep() {
    // Moves slot 0's heartbeat 11 s back. The editor's ReapStaleSlots must then mark it not alive,
    // as the assertion checks.
    raw.Slot(0).heartbeat = static_cast<int64_t>(std::time(nullptr)) - 11;
    editor.ReapStaleSlots();
    ASSERT_EQ(raw.Slot(0).alive, 0);
  }

  QuellbridgeSHM stalled, editor;
  qbtest::RawRegistry raw;
};

// A partner whose process died leaves its slot alive with a frozen spectrum:
// once its heartbeat is stale it keys nothing, and the survivor's own
// heartbeat frees it, with no editor open anywhere.
TEST_F(SlotLossTest, PartnerThatStoppedBeatingKeysNothingAndTheHeartbeatFreesIt) {
  // The editor reads back the pairing that stalled set in SetUp.
  ASSERT_TRUE(editor.RefreshRemoteId());
  ASSERT_EQ(editor.RemoteId(), stalled.InstanceId());
  float loud[kSpectrumBins];
  for (float& v : loud) v = 1000.0f;
  const float levels[3] = {1, 1, 1};
  ASSERT_TRUE(stalled.PublishBlockOutputs(levels, loud, kSpectrumBins, levels));
  const int64_t now = static_cast<int64_t>(std::time(nullptr));

  struct Case {
    int64_t age;
    bool keys;
  };
  // Ages 0 and exactly kStaleAgeSeconds still key, one second more does not. A heartbeat an hour
  // in the future (age -3600) does not key either.
  for (const Case& c : {Case{0, true}, Case{QuellbridgeSHM::kStaleAgeSeconds, true},
                        Case{QuellbridgeSHM::kStaleAgeSeconds + 1, false}, Case{-3600, false}}) {
    SCOPED_TRACE(c.age);
    raw.Slot(0).heartbeat = now - c.age;
    float key[kSpectrumBins] = {};
    QBBlockInputs in;
    editor.ReadBlockInputs(key, kSpectrumBins, in);
    ASSERT_TRUE(in.ownSlotRead);
    EXPECT_EQ(in.peerFound, c.keys);
    // Bin 7 is a sample: 1000 from the published spectrum when the peer is found, otherwise 0.
    EXPECT_EQ(key[7], c.keys ? 1000.0f : 0.0f);
  }
  EXPECT_EQ(raw.Slot(0).alive, 1) << "reading never frees";

  // A single beat from the survivor frees the stale slot with no reaper call. The high-water mark
  // then ends just past the editor's slot.
  raw.Slot(0).heartbeat = now - QuellbridgeSHM::kStaleAgeSeconds - 1;
  EXPECT_EQ(editor.Beat(), BeatResult::Refreshed);
  EXPECT_EQ(raw.Slot(0).alive, 0);
  EXPECT_EQ(raw.Slot(editor.SlotIndex()).alive, 1);
  EXPECT_EQ(raw->slotHighWater, editor.SlotIndex() + 1);
}

// With slot 0 still unclaimed, own-slot writes return 0 until Beat revives the same slot. The
// revival brings back the name and peerId held by the handle.
TEST_F(SlotLossTest, SweptSlotThatNobodyClaimedIsRevivedByTheNextBeat) {
  Sweep();
  EXPECT_EQ(stalled.WriteControls(1, 2, 3), 0u) << "own-slot steps wait for the revival";
  EXPECT_EQ(stalled.Beat(), BeatResult::Refreshed);
  EXPECT_EQ(stalled.SlotIndex(), 0);
  EXPECT_EQ(raw.Slot(0).alive, 1);
  EXPECT_STREQ(raw.Slot(0).displayName, "stalled one");
  EXPECT_EQ(raw.Slot(0).peerId, editor.InstanceId());
  EXPECT_NE(stalled.WriteControls(1, 2, 3), 0u);
}

// The newcomer takes slot 0. Every own-slot step of the lost handle must leave those bytes
// unchanged, and its next beat claims a different slot.
TEST_F(SlotLossTest, NewcomersSlotIsNeverWrittenAndTheOldOwnerRejoinsElsewhere) {
  Sweep();
  QuellbridgeSHM newcomer;
  ASSERT_TRUE(newcomer.Open());
  ASSERT_EQ(newcomer.SlotIndex(), 0) << "the freed slot is the lowest free one";
  newcomer.SetDisplayName("newcomer");
  const std::vector<uint8_t> before = Bytes(raw.Slot(0));

  float spectrum[kSpectrumBins];
  for (float& v : spectrum) v = 9.0f;
  const QBBand band{1, 2, 3, 4, 1, {}};
  // Each step is named so that a failure tells which one wrote into slot 0. Steps that report a
  // result must also report failure: 0, false, empty or Absent.
  const std::vector<std::pair<std::string, std::function<void()>>> ownSlotSteps = {
      {"SetDisplayName", [&] { stalled.SetDisplayName("renamed while lost"); }},
      {"WriteControls", [&] { EXPECT_EQ(stalled.WriteControls(1, 2, 3), 0u); }},
      {"WriteBands", [&] { EXPECT_EQ(stalled.WriteBands(SlotTarget::Own, 1, &band), 0u); }},
      {"WriteHpLp", [&] { EXPECT_EQ(stalled.WriteHpLp(SlotTarget::Own, 30, 3000), 0u); }},
      {"WriteDefaultGroups", [&] { EXPECT_EQ(stalled.WriteDefaultGroups().controlsSeq, 0u); }},
      {"WriteFftSize", [&] { stalled.WriteFftSize(512); }},
      {"PublishBlockOutputs",
       [&] { EXPECT_FALSE(stalled.PublishBlockOutputs({1, 1, 1}, spectrum, kSpectrumBins, {1, 1, 1})); }},
      {"PublishSilence", [&] { qbtest::PublishSilence(stalled); }},
      {"PublishEditorSpectrum",
       [&] {
         float curve[kEditorSpectrumPoints] = {};
         stalled.PublishEditorSpectrum(curve);
       }},
      {"ToggleOwnBypass", [&] { EXPECT_FALSE(stalled.ToggleOwnBypass().has_value()); }},
      {"SetRemoteId", [&] { stalled.SetRemoteId(0x1234); }},
      {"RefreshRemoteId", [&] { EXPECT_FALSE(stalled.RefreshRemoteId()); }},
      {"ReadOwnBands",
       [&] {
         QBBandGroup g;
         EXPECT_EQ(stalled.ReadBands(SlotTarget::Own, LockMode::SingleTry, g), GroupRead::Absent);
       }},
  };
  for (const auto& [name, step] : ownSlotSteps) {
    step();
    EXPECT_EQ(Bytes(raw.Slot(0)), before) << name << " wrote into the newcomer's slot";
  }
  // Pairing again while lost only changes the handle. The rejoined slot carries this peer.
  stalled.SetRemoteId(editor.InstanceId());

  EXPECT_EQ(stalled.Beat(), BeatResult::Rejoined);
  // Slot 2, because slots 0 and 1 are held by the newcomer and the editor.
  EXPECT_EQ(stalled.SlotIndex(), 2);
  const QBSlot& rejoined = raw.Slot(2);
  EXPECT_EQ(rejoined.alive, 1);
  EXPECT_EQ(rejoined.instanceId, stalled.InstanceId());
  EXPECT_STREQ(rejoined.displayName, "renamed while lost") << "the last name it was given";
  EXPECT_EQ(rejoined.peerId, editor.InstanceId()) << "keeps the pairing it works with";
  EXPECT_EQ(rejoined.controlsSeq, 0u) << "a claimed slot starts zeroed";
  EXPECT_EQ(Bytes(raw.Slot(0)), before);
  EXPECT_EQ(stalled.Beat(), BeatResult::Refreshed);
  // The rejoined slot started zeroed, so its controls sequence begins again at 1.
  EXPECT_EQ(stalled.WriteControls(5, 50, 0), 1u);
  EXPECT_EQ(raw.Slot(2).attackMs, 5.0f);

  // The partner still finds it by id.
  editor.SetRemoteId(stalled.InstanceId());
  float key[kSpectrumBins];
  EXPECT_TRUE(qbtest::ReadPeerSpectrum(editor, key));
}

// Together with the editor, kSlotCount - 1 more handles fill every slot. The lost handle's beat
// finds none, leaving SlotIndex -1, until one handle closes.
TEST_F(SlotLossTest, LostInstanceWithoutAFreeSlotRunsUnpairedUntilOneFrees) {
  Sweep();
  std::vector<std::unique_ptr<QuellbridgeSHM>> others;
  for (int i = 0; i < kSlotCount - 1; ++i) {
    others.push_back(std::make_unique<QuellbridgeSHM>());
    ASSERT_TRUE(others.back()->Open());
  }
  EXPECT_EQ(stalled.Beat(), BeatResult::NoSlot);
  EXPECT_EQ(stalled.SlotIndex(), -1);
  EXPECT_EQ(stalled.WriteControls(1, 2, 3), 0u);
  others[3]->Close();
  EXPECT_EQ(stalled.Beat(), BeatResult::Rejoined);
  EXPECT_GE(stalled.SlotIndex(), 0);
}

// Heartbeat's first callback, counted as rejoined, has run exactly once by the time a beat is
// reported. Its WriteDefaultGroups call on the new slot gives bandSeq 1 and one band.
TEST_F(SlotLossTest, HeartbeatTellsItsOwnerAfterRejoining) {
  Sweep();
  QuellbridgeSHM newcomer;
  ASSERT_TRUE(newcomer.Open());
  std::atomic<int> rejoined{0};
  std::atomic<uint64_t> rewrittenSeq{0};
  std::atomic<int> beats{0};
  Heartbeat heartbeat;
  ASSERT_TRUE(heartbeat.Start(stalled, {[&] {
                                          rewrittenSeq = stalled.WriteDefaultGroups().bandSeq;
                                          ++rejoined;
                                        },
                                        [&] { ++beats; }}));
  while (beats.load() == 0) SleepResumingNs(1'000'000);
  heartbeat.Stop();
  EXPECT_FALSE(heartbeat.Running());
  EXPECT_EQ(rejoined.load(), 1);
  EXPECT_EQ(rewrittenSeq.load(), 1u) << "the owner could rewrite its groups";
  EXPECT_EQ(raw.Slot(stalled.SlotIndex()).bandCount, 1);
}

}  // namespace
