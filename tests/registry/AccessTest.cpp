// A segment this process may not write (another user's, or read-only): Open
// fails silently and every operation is a no-op; the segment and the slots
// of its users stay as they were.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "PrivateShm.h"
#include "RegistryTestSupport.h"
#include "registry/QuellbridgeSHM.h"

namespace {

using namespace qb;

// Every operation of a handle whose Open failed; returns the failing line.
int ExpectEverythingIsANoOp(uint64_t liveId) {
  QuellbridgeSHM h;
  QB_CHILD_CHECK(!h.Open());
  QB_CHILD_CHECK(!h.IsOpen() && h.SlotIndex() == -1 && h.Header() == nullptr);
  QB_CHILD_CHECK(h.Beat() == BeatResult::Unavailable);
  QB_CHILD_CHECK(h.ListInstances().empty());
  QB_CHILD_CHECK(h.FindSlot(liveId) == -1);
  // SetRemoteId and RemoteId still work on a closed handle: the id is kept in the handle itself,
  // and the next check reads it back unchanged.
  h.SetRemoteId(liveId);
  QB_CHILD_CHECK(h.RemoteId() == liveId);
  QB_CHILD_CHECK(!h.RefreshRemoteId());
  QB_CHILD_CHECK(h.ReadBypassOf(liveId) == false);
  h.SetBypassOf(liveId, true);
  QB_CHILD_CHECK(!h.ToggleOwnBypass().has_value());
  QB_CHILD_CHECK(!qbtest::ReadOwnBypass(h));
  QB_CHILD_CHECK(h.WriteControls(1, 2, 3) == 0);
  h.WriteRemoteControls(1, 2, 3);
  // The outputs start at -1 so the check proves a closed handle still writes 10, 100 and 0 into
  // them rather than leaving them untouched.
  float a = -1, r = -1, m = -1;
  h.ReadRemoteControls(a, r, m);
  QB_CHILD_CHECK(a == 10.0f && r == 100.0f && m == 0.0f);
  // The fields are freqLo, freqHi, threshold, ratio and enabled, in that order, as in the band
  // constants of the group mapping tests.
  QBBand band{1, 2, 3, 4, 1, {}};
  // Each write that reaches no segment returns 0, so a zero result means nothing was written.
  QB_CHILD_CHECK(h.WriteBands(SlotTarget::Own, 1, &band) == 0);
  QB_CHILD_CHECK(h.WriteBands(SlotTarget::Peer, 1, &band) == 0);
  QB_CHILD_CHECK(h.WriteHpLp(SlotTarget::Peer, 30, 3000) == 0);
  QBBandGroup bands;
  // Absent, not Busy: with no mapping there is nothing to read, and nobody holds a lock.
  QB_CHILD_CHECK(h.ReadBands(SlotTarget::Peer, LockMode::WithRetry, bands) == GroupRead::Absent);
  float spectrum[kSpectrumBins] = {};
  QB_CHILD_CHECK(!qbtest::ReadPeerSpectrum(h, spectrum));
  h.PublishBlockOutputs({1, 1, 1}, spectrum, kSpectrumBins, {1, 1, 1});
  qbtest::PublishSilence(h);
  h.WriteFftSize(4096);
  h.SetDisplayName("intruder");
  h.ReapStaleSlots();
  // Without a slot, no default group is written, so the band group's seq stays 0.
  QB_CHILD_CHECK(h.WriteDefaultGroups().bandSeq == 0);
  h.Close();
  return 0;
}

class AccessTest : public ::testing::Test {
 protected:
  // The owner writes its default groups before the snapshot, so a slot with a nonzero seq exists
  // for the child to clobber; the inode and every byte are recorded so ExpectSegmentUnchanged can
  // compare against them.
  void SetUp() override {
    qbtest::RemoveSegment();
    ASSERT_TRUE(owner.Open());
    owner.SetDisplayName("owner");
    ASSERT_NE(owner.WriteDefaultGroups().bandSeq, 0u);
    inode = qbtest::SegmentInode();
    before = qbtest::SegmentBytes();
  }
  // Undoes the 0444 that ReadOnlySegment sets, so the owner's handle and later fixtures start from
  // a writable segment.
  void TearDown() override { chmod(qbtest::kSegmentPath.c_str(), 0644); }

  void ExpectSegmentUnchanged() {
    EXPECT_EQ(qbtest::SegmentInode(), inode);
    EXPECT_EQ(qbtest::SegmentBytes(), before);
  }

  QuellbridgeSHM owner;
  uint64_t inode = 0;
  std::vector<uint8_t> before;
};

TEST_F(AccessTest, SegmentOfAnotherUser) {
  if (!qbtools::CanSwitchUser()) GTEST_SKIP() << "needs real root to switch users";
  const uint64_t liveId = owner.InstanceId();
  const int rc = qbtest::RunInChild([liveId] {
    // The group is dropped first because, once setuid has given up root, the process can no longer
    // change its group.
    QB_CHILD_CHECK(setgid(65534) == 0 && setuid(65534) == 0);
    return ExpectEverythingIsANoOp(liveId);
  });
  EXPECT_EQ(rc, 0) << "first failing line in the child";
  ExpectSegmentUnchanged();
}

TEST_F(AccessTest, ReadOnlySegment) {
  ASSERT_EQ(chmod(qbtest::kSegmentPath.c_str(), 0444), 0);
  const uint64_t liveId = owner.InstanceId();
  const int rc = qbtest::RunInChild([liveId] {
    // Without capabilities, root is bound by the file mode like anyone else.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability header takes two data entries, one for each 32 capability bits;
    // all zero clears the effective, permitted and inheritable sets of the calling thread.
    __user_cap_data_struct data[2] = {};
    QB_CHILD_CHECK(syscall(SYS_capset, &header, data) == 0);
    return ExpectEverythingIsANoOp(liveId);
  });
  EXPECT_EQ(rc, 0) << "first failing line in the child";
  ExpectSegmentUnchanged();
}

}  // namespace
