// Membership with the real modules: CLAP and VST3 instances hosted by qb-peer
// processes join one segment, which this test process reads through its own
// mapping (under the registry lock).
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "PeerProcess.h"
#include "RegistryTestSupport.h"
#include "registry/RobustMutex.h"
#include "registry/SlotGroups.h"

namespace {

using qbtest::PeerProcess;

struct AliveSlot {
  int index;
  uint64_t id;
  std::string name;
};

class ModuleMembership : public ::testing::Test {
 protected:
  // Removes any leftover segment so that the first create in each test makes a new one. Both peer
  // processes must be running before any command is sent.
  void SetUp() override {
    qbtest::RemoveSegment();
    raw.Remap();  // forgets a segment of an earlier test
    ASSERT_TRUE(first.Running() && second.Running());
  }
  void TearDown() override {
    // Each peer must quit with status 0, and this is checked even when the test body failed.
    EXPECT_EQ(first.Quit(), 0);
    EXPECT_EQ(second.Quit(), 0);
  }

  // Sends a load command for the CLAP module or the VST3 bundle. Returns the peer's reply, which
  // later create commands use to name the module.
  static std::string Load(PeerProcess& p, const std::string& format) {
    return p.Ok("load " + format + " " + (format == "clap" ? QB_CLAP_MODULE_PATH : QB_VST3_BUNDLE_PATH));
  }

  // Copies of the segment's slots, taken under the lock.
  bool Snapshot(std::vector<qb::QBSlot>& slots) {
    // Maps lazily, since the segment may not exist until a peer creates its first instance.
    // Copying under the lock keeps each snapshot consistent with writes from the peers.
    if (!raw.Mapped() && !raw.Remap()) return false;
    qb::RegistryLock lock(raw->mutex, qb::LockMode::WithRetry);
    if (!lock) return false;
    slots.assign(raw->slots, raw->slots + qb::kSlotCount);
    return true;
  }

  // Lists alive slots in index order. Names go through the bounded copy, so a name without a
  // terminator cannot run past the field.
  std::vector<AliveSlot> Alive() {
    std::vector<AliveSlot> alive;
    std::vector<qb::QBSlot> slots;
    if (!Snapshot(slots)) return alive;
    for (int i = 0; i < qb::kSlotCount; ++i) {
      if (!qb::SlotIsAlive(slots[i])) continue;
      char name[qb::kNameSize];
      qb::CopyBoundedName(slots[i].displayName, name);
      alive.push_back(AliveSlot{i, slots[i].instanceId, name});
    }
    return alive;
  }

  // Creates an instance of module in p; returns the slot it claimed, or -1
  // when no slot appeared.
  int Create(PeerProcess& p, const std::string& module, std::string* index = nullptr) {
    // Compares alive slots before and after the create. Exactly one new slot yields its index;
    // none or several yield -1, with several marked -2 along the way.
    std::set<int> before;
    for (const AliveSlot& s : Alive()) before.insert(s.index);
    const std::string created = p.Ok("create " + module);
    if (index) *index = created;
    int claimed = -1;
    for (const AliveSlot& s : Alive())
      if (!before.count(s.index)) claimed = claimed == -1 ? s.index : -2;
    return claimed < 0 ? -1 : claimed;
  }

  std::string NameOf(int slot) {
    for (const AliveSlot& s : Alive())
      if (s.index == slot) return s.name;
    return "<free>";
  }

  PeerProcess first{QB_PEER_PATH};
  PeerProcess second{QB_PEER_PATH};
  qbtest::RawRegistry raw;
};

TEST_F(ModuleMembership, FirstInstanceCreatesOthersJoinAndNamesCountPerProcessAndModule) {
  const std::string clap1 = Load(first, "clap");
  // Loading a module alone must not create the segment; the first created instance does, and it
  // takes slot 0.
  ASSERT_FALSE(qbtest::SegmentExists());
  ASSERT_EQ(Create(first, clap1), 0);
  EXPECT_EQ(qbtest::SegmentFileSize(), static_cast<int64_t>(qb::kRegistrySize));
  const uint64_t inode = qbtest::SegmentInode();

  const std::string clap2 = Load(second, "clap");
  EXPECT_EQ(Create(second, clap2), 1);
  EXPECT_EQ(qbtest::SegmentInode(), inode) << "the second process joined, it did not recreate";
  // Back in the first process, the next CLAP instance takes slot 2.
  EXPECT_EQ(Create(first, clap1), 2);

  // The VST3 module in the first process counts its own instances from 1.
  const std::string vst1 = Load(first, "vst3");
  EXPECT_EQ(Create(first, vst1), 3);
  EXPECT_EQ(Create(first, vst1), 4);
  EXPECT_EQ(Create(first, clap1), 5);
  EXPECT_EQ(qbtest::SegmentInode(), inode);

  // Names count per process and module. Slots 0, 2 and 5 are the first process's CLAP #1 to #3,
  // slot 1 is the second process's CLAP #1, and slots 3 and 4 are the first process's VST3 #1 and
  // #2.
  const std::vector<std::string> expected = {"Quellbridge #1", "Quellbridge #1", "Quellbridge #2",
                                             "Quellbridge #1", "Quellbridge #2", "Quellbridge #3"};
  const std::vector<AliveSlot> alive = Alive();
  ASSERT_EQ(alive.size(), expected.size());
  std::set<uint64_t> ids;
  for (size_t i = 0; i < alive.size(); ++i) {
    EXPECT_EQ(alive[i].index, static_cast<int>(i));
    EXPECT_EQ(alive[i].name, expected[i]) << "slot " << i;
    ids.insert(alive[i].id);
  }
  EXPECT_EQ(ids.size(), alive.size()) << "every instance has its own id";
  EXPECT_FALSE(ids.count(0));
  // Six claims in slots 0 to 5 put the high-water mark at 6.
  EXPECT_EQ(raw->slotHighWater, 6);
}

TEST_F(ModuleMembership, SeventeenthInstanceRunsUnpaired) {
  const std::string clap = Load(first, "clap");
  const std::string vst3 = Load(second, "vst3");
  // Eight CLAP instances in one process and eight VST3 instances in the other fill all 16 slots,
  // so each module's last name is #8.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(Create(first, clap), i);
  for (int i = 8; i < 16; ++i) ASSERT_EQ(Create(second, vst3), i);
  const std::vector<AliveSlot> full = Alive();
  ASSERT_EQ(full.size(), static_cast<size_t>(qb::kSlotCount));
  EXPECT_EQ(full[7].name, "Quellbridge #8");
  EXPECT_EQ(full[15].name, "Quellbridge #8");

  // The 17th constructs, claims nothing and processes audio at unity.
  std::string extra;
  // The create still succeeds and returns the peer's instance index 8, but no slot appears, so
  // Create reports -1.
  EXPECT_EQ(Create(first, clap, &extra), -1);
  EXPECT_EQ(extra, "8");
  const std::vector<AliveSlot> after = Alive();
  ASSERT_EQ(after.size(), full.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].id, full[i].id);
    EXPECT_EQ(after[i].name, full[i].name);
  }
  first.Ok("activate " + extra + " 48000 256");
  // A 0.3-amplitude tone at 984.375 Hz must come back at the same level with no NaN samples, which
  // shows the unpaired instance passes audio at unity.
  const std::string reply = first.Ok("tones " + extra + " 40 984.375:0.3 2048 984.375");
  EXPECT_NE(reply.find("nan=0"), std::string::npos) << reply;
  const size_t at = reply.find("984.375=");
  ASSERT_NE(at, std::string::npos) << reply;
  EXPECT_NEAR(std::stod(reply.substr(at + 8)), 0.3, 1e-5) << reply;
}

TEST_F(ModuleMembership, DestroyedInstanceFreesItsSlotKeepsItsDataAndTheLowestFreeSlotIsReused) {
  const std::string clap = Load(first, "clap");
  const std::string vst3 = Load(second, "vst3");
  // The first process's instances 0 to 2 take slots 0 to 2 and the second's take slots 3 to 5, so
  // the second process's instance 1 sits in slot 4.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Create(first, clap), i);
  for (int i = 3; i < 6; ++i) ASSERT_EQ(Create(second, vst3), i);
  // Slot 1 publishes a spectrum and is paired with slot 4.
  first.Ok("activate 1 48000 256");
  first.Ok("tones 1 20 984.375:0.5");
  std::vector<qb::QBSlot> before;
  ASSERT_TRUE(Snapshot(before));
  {
    // The pairing is written into the segment directly, under the lock, because the peers are
    // never asked to pair.
    qb::RegistryLock lock(raw->mutex, qb::LockMode::WithRetry);
    ASSERT_TRUE(lock);
    raw->slots[1].peerId = before[4].instanceId;
    raw->slots[4].peerId = before[1].instanceId;
  }
  // The 984.375 Hz tone must show in bin 21 of slot 1's spectrum before the destroy.
  ASSERT_GT(before[1].spectrum[21], 100.0f);

  // Destroying index 1 in each process frees slots 1 and 4.
  first.Ok("destroy 1");
  second.Ok("destroy 1");
  std::vector<qb::QBSlot> gone;
  ASSERT_TRUE(Snapshot(gone));
  for (int i : {1, 4}) {
    const int partner = i == 1 ? 4 : 1;
    EXPECT_EQ(gone[i].alive, 0) << "slot " << i;
    EXPECT_EQ(gone[i].instanceId, before[i].instanceId) << "slot " << i;
    EXPECT_EQ(gone[i].peerId, before[partner].instanceId) << "slot " << i;
    EXPECT_STREQ(gone[i].displayName, before[i].displayName) << "slot " << i;
    EXPECT_EQ(gone[i].bandSeq, before[i].bandSeq) << "slot " << i;
    if (i == 1) {
      // The host deactivated it on the way out: its spectrum reads silent.
      for (const float v : gone[i].spectrum) ASSERT_EQ(v, 0.0f) << "slot " << i;
    } else {
      EXPECT_EQ(std::memcmp(gone[i].spectrum, before[i].spectrum, sizeof gone[i].spectrum), 0) << "slot " << i;
    }
  }
  for (int i : {0, 2, 3, 5}) EXPECT_EQ(gone[i].alive, 1) << "slot " << i;

  // New instances take the lowest free slots, zeroed; names are never reused.
  EXPECT_EQ(Create(second, vst3), 1);
  EXPECT_EQ(NameOf(1), "Quellbridge #4");
  EXPECT_EQ(Create(first, clap), 4);
  EXPECT_EQ(NameOf(4), "Quellbridge #4");
  std::vector<qb::QBSlot> reused;
  ASSERT_TRUE(Snapshot(reused));
  // Reused slots come back zeroed: no partner, a new id and an empty spectrum.
  for (int i : {1, 4}) {
    EXPECT_EQ(reused[i].peerId, 0u) << "slot " << i;
    EXPECT_NE(reused[i].instanceId, before[i].instanceId) << "slot " << i;
    EXPECT_EQ(reused[i].spectrum[21], 0.0f) << "slot " << i;
  }
}

}  // namespace
