// The per-block primitives of the audio path: what they publish and copy,
// and that they never allocate.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "AllocationCounter.h"
#include "RegistryTestSupport.h"
#include "registry/QuellbridgeSHM.h"

namespace {

using namespace qb;

// Pairs a with b, and b learns the pairing from a's slot. raw is built before SetUp removes and
// recreates the segment, so it must be remapped to see the new one.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qbtest::RemoveSegment();
    ASSERT_TRUE(a.Open());
    ASSERT_TRUE(b.Open());
    a.SetRemoteId(b.InstanceId());
    ASSERT_TRUE(b.RefreshRemoteId());
    ASSERT_TRUE(raw.Remap());
  }
  QuellbridgeSHM a, b;
  qbtest::RawRegistry raw;
};

TEST_F(ExchangeTest, EachSidesSpectrumIsThePeersKey) {
  float ramp[kSpectrumBins];
  // The ramp holds i + 1, so no bin is zero and each bin shows its index: bin 256 holds 257.
  for (int i = 0; i < kSpectrumBins; ++i) ramp[i] = static_cast<float>(i + 1);
  qbtest::PublishSpectrum(b, ramp, kSpectrumBins);
  float key[kSpectrumBins];
  ASSERT_TRUE(qbtest::ReadPeerSpectrum(a, key));
  EXPECT_EQ(std::memcmp(key, ramp, sizeof key), 0);

  // A shorter transform writes its bins only; the rest keep their contents.
  float half[kSpectrumBins];
  for (float& v : half) v = 0.25f;
  // Only bins 0 to 255 become 0.25; bin 256 keeps the 257 from the ramp.
  qbtest::PublishSpectrum(b, half, 256);
  ASSERT_TRUE(qbtest::ReadPeerSpectrum(a, key));
  EXPECT_EQ(key[255], 0.25f);
  EXPECT_EQ(key[256], 257.0f);
  qbtest::PublishSpectrum(b, half, 1 << 20);  // clamped to the slot's 1024 entries
  ASSERT_TRUE(qbtest::ReadPeerSpectrum(a, key));
  EXPECT_EQ(key[1023], 0.25f);
  // A negative count and a null buffer both publish nothing, so bin 0 still holds the 0.25 written
  // before.
  qbtest::PublishSpectrum(b, ramp, -3);
  qbtest::PublishSpectrum(b, nullptr, 10);
  ASSERT_TRUE(qbtest::ReadPeerSpectrum(a, key));
  EXPECT_EQ(key[0], 0.25f);

  // And the other way round.
  qbtest::PublishSpectrum(a, ramp, kSpectrumBins);
  ASSERT_TRUE(qbtest::ReadPeerSpectrum(b, key));
  EXPECT_EQ(key[9], 10.0f);
}

TEST_F(ExchangeTest, PublishedLevelsAndTheBypassBlock) {
  QBSlot& own = raw.Slot(a.SlotIndex());
  // A heartbeat of 5 lies far in the past, so any refresh shows in the check below.
  own.heartbeat = 5;
  // The first group is the gain reduction (b reads -4 back as gr[1]) and the last is the band
  // levels (bandLevels[2] is 0.3).
  ASSERT_TRUE(a.PublishBlockOutputs({-3.0f, -4.0f, -5.0f}, nullptr, 0, {0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(own.bandLevels[2], 0.3f);
  EXPECT_GE(own.heartbeat, static_cast<int64_t>(std::time(nullptr)) - 1) << "publishing is a sign of life";
  float gr[3];
  ASSERT_TRUE(b.ReadGainReduction(SlotTarget::Peer, LockMode::SingleTry, gr));
  EXPECT_EQ(gr[1], -4.0f);
  float ones[kSpectrumBins];
  for (float& v : ones) v = 1.0f;
  qbtest::PublishSpectrum(a, ones, kSpectrumBins);
  a.WriteFftSize(4096);
  EXPECT_EQ(own.fftSize, 4096);

  own.heartbeat = 5;
  // Silence zeroes the spectrum, levels and gain reduction, and it still counts as a sign of life.
  qbtest::PublishSilence(a);
  EXPECT_GT(own.heartbeat, 5);
  for (float v : own.spectrum) ASSERT_EQ(v, 0.0f);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(own.bandLevels[i], 0.0f);
    EXPECT_EQ(own.gainReduction[i], 0.0f);
  }
}

TEST_F(ExchangeTest, OwnBypassFlagAndItsCachedValue) {
  EXPECT_FALSE(qbtest::ReadOwnBypass(a));
  b.SetBypassOf(a.InstanceId(), true);
  EXPECT_TRUE(qbtest::ReadOwnBypass(a));
  EXPECT_TRUE(a.CachedBypass());
  {
    qbtest::LockHeldElsewhere held;
    ASSERT_TRUE(held.Holding());
    EXPECT_TRUE(qbtest::ReadOwnBypass(a)) << "busy: the cached value";
    raw.Slot(a.SlotIndex()).bypass = 0;  // changed while we cannot look
    EXPECT_TRUE(qbtest::ReadOwnBypass(a));
  }
  // Once the lock is free, the real read sees the 0 written under it.
  EXPECT_FALSE(qbtest::ReadOwnBypass(a));
}

TEST_F(ExchangeTest, BusyLockIsReportedDistinctly) {
  // A successful write returns its nonzero seq; this first one gets seq 1.
  ASSERT_NE(a.WriteControls(30, 300, 3), 0u);
  qbtest::LockHeldElsewhere held;
  ASSERT_TRUE(held.Holding());
  QBBandGroup bands;
  QBHpLpGroup hpLp;
  QBControlsGroup controls;
  EXPECT_EQ(a.ReadBands(SlotTarget::Own, LockMode::SingleTry, bands), GroupRead::Busy);
  EXPECT_EQ(a.ReadHpLp(SlotTarget::Own, LockMode::SingleTry, hpLp), GroupRead::Busy);
  EXPECT_EQ(a.ReadControls(SlotTarget::Own, LockMode::SingleTry, controls), GroupRead::Busy);
  EXPECT_EQ(a.ReadBypassOf(b.InstanceId()), std::nullopt) << "unknown, not false";
  EXPECT_FALSE(a.RefreshRemoteId());
  // A failed refresh keeps the remote id that was set.
  EXPECT_EQ(a.RemoteId(), b.InstanceId());
  float key[kSpectrumBins];
  EXPECT_FALSE(qbtest::ReadPeerSpectrum(a, key));
  EXPECT_EQ(a.Beat(), BeatResult::Busy);
  // One operation with retry gives up after its budget (about half a second).
  EXPECT_EQ(a.WriteControls(1, 2, 3), 0u);
  held.Release();
  ASSERT_EQ(a.ReadControls(SlotTarget::Own, LockMode::SingleTry, controls), GroupRead::Read);
  EXPECT_EQ(controls.attackMs, 30.0f);
  // Still seq 1 and 30 ms: the write that gave up bumped nothing and changed nothing.
  EXPECT_EQ(controls.seq, 1u);
}

TEST_F(ExchangeTest, AbsentWhenThereIsNothingToRead) {
  QBBandGroup bands;
  // Absent covers both an unpaired handle and a peer whose slot was freed by Close.
  a.SetRemoteId(0);
  EXPECT_EQ(a.ReadBands(SlotTarget::Peer, LockMode::SingleTry, bands), GroupRead::Absent);
  a.SetRemoteId(b.InstanceId());
  b.Close();
  EXPECT_EQ(a.ReadBands(SlotTarget::Peer, LockMode::SingleTry, bands), GroupRead::Absent);
  float gr[3] = {7, 7, 7};
  EXPECT_FALSE(a.ReadGainReduction(SlotTarget::Peer, LockMode::SingleTry, gr));
  EXPECT_EQ(gr[0], 7.0f) << "untouched";
}

TEST_F(ExchangeTest, PerBlockPrimitivesNeverAllocate) {
  if (!qbtest::AllocationCountingAvailable()) GTEST_SKIP() << "allocation counting unavailable in this build";
  float spectrum[kSpectrumBins] = {};
  float key[kSpectrumBins];
  float gr[3];
  QBBandGroup bands;
  QBHpLpGroup hpLp;
  QBControlsGroup controls;
  // The scope starts counting only here, so all buffers and groups are set up before it.
  qbtest::AllocationScope scope;
  for (int block = 0; block < 8; ++block) {
    a.RefreshRemoteId();
    qbtest::ReadOwnBypass(a);
    a.ReadBands(SlotTarget::Own, LockMode::SingleTry, bands);
    a.ReadHpLp(SlotTarget::Own, LockMode::SingleTry, hpLp);
    a.ReadControls(SlotTarget::Own, LockMode::SingleTry, controls);
    qbtest::ReadPeerSpectrum(a, key);
    a.PublishBlockOutputs({0, 0, 0}, spectrum, 512, {0, 0, 0});
    qbtest::PublishSilence(a);
    a.ReadGainReduction(SlotTarget::Peer, LockMode::SingleTry, gr);
    a.ReadBypassOf(b.InstanceId());
    // Beat is included, since it also runs on the audio path.
    a.Beat();
  }
  EXPECT_EQ(scope.Count(), 0u);
}

}  // namespace
