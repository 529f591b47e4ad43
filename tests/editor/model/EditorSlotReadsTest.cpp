// The editor's registry reads tell a busy lock from a partner that is gone.
#include "registry/EditorSlotReads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "RegistryTestSupport.h"

namespace {

using namespace qb;

// Three phases share one registry: reads succeed, then ids no slot carries give Absent, then a
// lock held by another process gives Busy with outputs left as they were.
TEST(EditorSlotReads, ReadBusyAndAbsentAreToldApart) {
  // A fresh segment keeps slots from earlier tests out of the instance list, which must hold
  // exactly one entry.
  qbtest::RemoveSegment();
  QuellbridgeSHM a, b;
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());
  b.SetDisplayName("Bee");
  const QBBand band{100, 900, -31, 6, 0, {0, 0, 0}};
  b.WriteBands(SlotTarget::Own, 1, &band);
  b.WriteHpLp(SlotTarget::Own, 55, 12000);
  b.WriteFftSize(2048);
  // The peer writes 2048 and the reader 1024; the spectrum read reports 1024, the reader's own
  // size.
  a.WriteFftSize(1024);
  const float spectrum[4] = {1.0f, -2.0f, 3.0f, 4.0f};
  {
    // The raw view writes into the peer's slot directly, so a negative value and a NaN can be
    // planted where handle writes would not put them.
    qbtest::RawRegistry raw;
    std::copy(spectrum, spectrum + 4, raw.Slot(b.SlotIndex()).spectrum);
    raw.Slot(b.SlotIndex()).spectrum[4] = std::nanf("");
  }

  PeerMirror mirror;
  ASSERT_EQ(ReadPeerMirror(a, b.InstanceId(), LockMode::WithRetry, mirror), SlotRead::Read);
  EXPECT_EQ(mirror.bands.count, 1);
  EXPECT_EQ(mirror.bands.bands[0].thresholdDb, -31);
  EXPECT_EQ(mirror.bands.bands[0].enabled, 0);
  EXPECT_EQ(mirror.hpLp.hpHz, 55);
  EXPECT_EQ(mirror.hpLp.lpHz, 12000);
  float out[kSpectrumBins];
  // Starting at -1 shows that the read wrote the size.
  int32_t fftSize = -1;
  ASSERT_EQ(ReadPeerSpectrum(a, b.InstanceId(), out, fftSize), SlotRead::Read);
  EXPECT_EQ(fftSize, 1024) << "the own transform length";
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 0.0f) << "negative magnitudes read as 0";
  EXPECT_EQ(out[4], 0.0f) << "NaN reads as 0";
  QBInstanceList list;
  ASSERT_EQ(ListOtherInstances(a, list), SlotRead::Read);
  ASSERT_EQ(list.count, 1);
  EXPECT_STREQ(list.items[0].displayName, "Bee");
  EXPECT_TRUE(RefreshOwnHeartbeat(a));

  // Gone: an id nobody carries, or id 0.
  EXPECT_EQ(ReadPeerMirror(a, 0x1234, LockMode::WithRetry, mirror), SlotRead::Absent);
  EXPECT_EQ(ReadPeerSpectrum(a, 0, out, fftSize), SlotRead::Absent);

  // Busy: the lock is held by another process; untouched outputs.
  qbtest::LockHeldElsewhere holder;
  ASSERT_TRUE(holder.Holding());
  std::atomic<bool> closing{false};
  // The flag is false, so a WithRetry lock taken on this thread gives up instead of waiting for
  // the holder.
  RetryWhileRunning noWaiting(closing);
  // 777 and the count of 5 below are markers that prove a Busy read wrote nothing.
  mirror.hpLp.hpHz = 777;
  EXPECT_EQ(ReadPeerMirror(a, b.InstanceId(), LockMode::WithRetry, mirror), SlotRead::Busy);
  EXPECT_EQ(mirror.hpLp.hpHz, 777);
  EXPECT_EQ(ReadPeerSpectrum(a, b.InstanceId(), out, fftSize), SlotRead::Busy);
  list.count = 5;
  EXPECT_EQ(ListOtherInstances(a, list), SlotRead::Busy);
  EXPECT_EQ(list.count, 5);
  EXPECT_FALSE(RefreshOwnHeartbeat(a));
}

}  // namespace
