// Several threads on one handle at once, as in a host: the audio thread's
// single tries, the heartbeat, and the editor / main thread pairing and
// writing. Meant for the ThreadSanitizer build; in the others it checks that
// the registry ends up consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "RegistryTestSupport.h"
#include "registry/Heartbeat.h"
#include "registry/QuellbridgeSHM.h"

namespace {

using namespace qb;

// Runs the per-block sequence of the audio thread with single tries only. When the own bypass is
// set, a block publishes silence and skips the rest, as a bypassed block would.
void AudioBlocks(QuellbridgeSHM& h, int blocks) {
  float key[kSpectrumBins];
  float magnitudes[512];
  // 512 magnitudes, fewer than kSpectrumBins, so every block publishes a shorter transform.
  for (int i = 0; i < 512; ++i) magnitudes[i] = static_cast<float>(i);
  uint64_t lastBandSeq = 0;
  for (int block = 0; block < blocks; ++block) {
    h.RefreshRemoteId();
    if (qbtest::ReadOwnBypass(h)) {
      qbtest::PublishSilence(h);
      continue;
    }
    QBBandGroup bands;
    // The last seq is kept so that a newly written band group is told apart from one already seen.
    if (h.ReadBands(SlotTarget::Own, LockMode::SingleTry, bands) == GroupRead::Read && bands.seq != lastBandSeq)
      lastBandSeq = bands.seq;
    QBHpLpGroup hpLp;
    h.ReadHpLp(SlotTarget::Own, LockMode::SingleTry, hpLp);
    QBControlsGroup controls;
    h.ReadControls(SlotTarget::Own, LockMode::SingleTry, controls);
    qbtest::ReadPeerSpectrum(h, key);
    h.PublishBlockOutputs({-1, -2, -3}, magnitudes, 512, {0.1f, 0.2f, 0.3f});
  }
}

TEST(ConcurrencyTest, AudioHeartbeatAndEditorThreadsShareAHandle) {
  qbtest::RemoveSegment();
  QuellbridgeSHM a, b;
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());
  // Default groups are written so the audio threads' reads can return Read rather than Absent.
  a.WriteDefaultGroups();
  b.WriteDefaultGroups();

  std::atomic<int> rejoins{0};
  std::atomic<int> beats{0};
  Heartbeat heartbeatA, heartbeatB;
  // The first hook counts rejoins. The second counts beats and lists instances from the heartbeat
  // thread, which adds one more thread contending for the lock.
  ASSERT_TRUE(heartbeatA.Start(a, {[&] { ++rejoins; }, [&] {
                                     ++beats;
                                     a.ListInstances();
                                   }}));
  ASSERT_TRUE(heartbeatB.Start(b, {}));

  std::atomic<bool> editing{true};
  std::thread audioA([&] { AudioBlocks(a, 3000); });
  std::thread audioB([&] { AudioBlocks(b, 3000); });
  // The heartbeat's beat itself, much more often than every 3 s.
  std::thread beating([&] {
    while (editing.load()) {
      a.Beat();
      std::this_thread::yield();
    }
  });

  const QBBand bands[2] = {{20, 400, -12, 2, 1, {}}, {400, 20000, -24, 6, 1, {}}};
  for (int i = 0; i < 300; ++i) {
    // Every third iteration (i % 3 == 2) unpairs a, so the peer writes that follow also take the
    // path with no peer.
    a.SetRemoteId(i % 3 == 2 ? 0 : b.InstanceId());
    a.WriteBands(SlotTarget::Peer, 2, bands);
    a.WriteHpLp(SlotTarget::Own, 30, 15000);
    a.WriteRemoteControls(10, 100, static_cast<float>(i % 10));
    a.WriteControls(10, 100, 1);
    // Toggling every 50 iterations sends the audio threads through the silence branch some of the
    // time.
    if (i % 50 == 0) a.ToggleOwnBypass();
    // ReadBypassOf gives nullopt when the lock is busy; the flag is cleared only when its value is
    // known.
    if (const auto flag = a.ReadBypassOf(a.RemoteId()); flag.has_value()) a.SetBypassOf(a.RemoteId(), false);
    a.SetDisplayName(i % 2 ? "editing" : "editing again");
    float at, rel, mk;
    a.ReadRemoteControls(at, rel, mk);
    a.ListInstances();
    a.ReapStaleSlots();
    b.SetRemoteId(a.InstanceId());
  }
  // Only the beating thread watches this flag; the audio threads stop after their fixed 3000
  // blocks.
  editing = false;
  audioA.join();
  audioB.join();
  beating.join();
  heartbeatA.Stop();
  heartbeatB.Stop();

  EXPECT_EQ(rejoins.load(), 0) << "nobody lost a slot";
  EXPECT_GE(beats.load(), 1);
  // The last iteration, i = 299, has 299 % 3 == 2 and left a unpaired, so a is paired again before
  // b reads the pairing from the segment.
  a.SetRemoteId(b.InstanceId());
  ASSERT_TRUE(b.RefreshRemoteId());
  EXPECT_EQ(b.RemoteId(), a.InstanceId());
  // Lists one entry with two handles open: ListInstances leaves out the caller's own slot.
  EXPECT_EQ(a.ListInstances().size(), 1);
}

// Two handles map the segment at different addresses, so a race between
// them is invisible to ThreadSanitizer. Here one handle is paired with
// itself: every peer read and write of the editor thread meets the audio
// thread's accesses in the same mapping.
TEST(ConcurrencyTest, EveryFieldSharedWithinOneMapping) {
  qbtest::RemoveSegment();
  QuellbridgeSHM a;
  ASSERT_TRUE(a.Open());
  a.WriteDefaultGroups();
  // Paired with itself, every Peer target resolves to the handle's own slot.
  a.SetRemoteId(a.InstanceId());

  std::atomic<bool> running{true};
  std::thread heartbeat([&] {
    while (running.load()) {
      a.Beat();
      std::this_thread::yield();
    }
  });
  std::thread editor([&] {
    float key[kSpectrumBins];
    float curve[kEditorSpectrumPoints] = {};
    const QBBand band{50, 5000, -18, 3, 1, {}};
    for (int tick = 0; running.load(); ++tick) {
      qbtest::ReadPeerSpectrum(a, key);
      float gr[3];
      a.ReadGainReduction(SlotTarget::Peer, LockMode::SingleTry, gr);
      QBBandGroup bands;
      a.ReadBands(SlotTarget::Peer, LockMode::SingleTry, bands);
      a.RefreshRemoteId();
      // No spectrum (nullptr with a count of 0): only the levels and gain reduction are published.
      a.PublishBlockOutputs({0, 0, 0}, nullptr, 0, {0, 0, 0});
      // Every 16th tick adds the heavier operations, including a read with retry.
      if (tick % 16 == 0) {
        QBHpLpGroup hpLp;
        a.ReadHpLp(SlotTarget::Peer, LockMode::WithRetry, hpLp);
        a.WriteBands(SlotTarget::Peer, 1, &band);
        a.WriteHpLp(SlotTarget::Peer, 25, 18000);
        a.WriteRemoteControls(12, 120, 1);
        a.PublishEditorSpectrum(curve);
        a.ListInstances();
        a.ReapStaleSlots();
      }
    }
  });
  std::thread host([&] {
    for (int i = 0; running.load(); ++i) {
      a.SetDisplayName(i % 2 ? "self" : "self again");
      a.WriteControls(10, 100, static_cast<float>(i % 5));
      if (i % 60 == 0) a.ToggleOwnBypass();
      // value_or(false) treats a busy lock as "not bypassed", so nothing is cleared on an unknown
      // value.
      if (const auto flag = a.ReadBypassOf(a.InstanceId()); flag.value_or(false)) a.SetBypassOf(a.InstanceId(), false);
      a.WriteFftSize(1024);
      a.SetRemoteId(a.InstanceId());
      a.FindSlot(a.InstanceId());
    }
  });
  // The main thread plays the audio thread; its 20000 blocks decide how long the other three
  // threads run.
  AudioBlocks(a, 20000);
  running = false;
  editor.join();
  host.join();
  heartbeat.join();
  // Leaves the flag at a known value, whatever number of toggles ran.
  a.SetBypassOf(a.InstanceId(), false);
  float key[kSpectrumBins];
  EXPECT_TRUE(qbtest::ReadPeerSpectrum(a, key));
  // Zero, because the own slot is not listed and no other handle is open.
  EXPECT_EQ(a.ListInstances().size(), 0);
}

}  // namespace
