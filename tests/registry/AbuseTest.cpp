// Registry abuse: whatever sits under the segment's name, a segment replaced
// under running instances, a lock nobody will ever release, and teardown
// while another process holds the lock.
//
// This executable supplies its own time(), so that the stale age can pass at
// once: the registry reads the wall clock only through it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QuellbridgeFixture.h"
#include "RegistryTestSupport.h"
#include "registry/Heartbeat.h"
#include "registry/QuellbridgeSHM.h"

namespace {
std::atomic<int64_t> sClockOffsetSeconds{0};
}  // namespace

extern "C" time_t time(time_t* out) noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t t = now.tv_sec + static_cast<time_t>(sClockOffsetSeconds.load());
  if (out) *out = t;
  return t;
}

namespace {

using namespace qb;
using Clock = std::chrono::steady_clock;

void PassSeconds(int seconds) { sClockOffsetSeconds += seconds; }

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class RegistryAbuse : public ::testing::Test {
 protected:
  void SetUp() override {
    sClockOffsetSeconds = 0;
    qbtest::RemoveSegment();
  }
  void TearDown() override { qbtest::RemoveSegment(); }
};

// ---- Whatever sits under the name ----------------------------------------

struct NameCase {
  const char* name;
  void (*place)();
};

const NameCase kNameCases[] = {
    {"fifo", [] { ASSERT_EQ(mkfifo(qbtest::kSegmentPath.c_str(), 0666), 0); }},
    {"directory", [] { ASSERT_EQ(mkdir(qbtest::kSegmentPath.c_str(), 0777), 0); }},
    {"dangling link", [] { ASSERT_EQ(symlink("/dev/shm/nothing-here", qbtest::kSegmentPath.c_str()), 0); }},
    {"link to a valid segment",
     [] {
       const std::string target = "/dev/shm/qb-link-target";
       {
         QuellbridgeSHM creator;
         ASSERT_TRUE(creator.Open());
         creator.Beat();
       }
       ASSERT_EQ(rename(qbtest::kSegmentPath.c_str(), target.c_str()), 0);
       ASSERT_EQ(symlink(target.c_str(), qbtest::kSegmentPath.c_str()), 0);
     }},
};

TEST_F(RegistryAbuse, AnythingButASegmentUnderTheNameLeavesInstancesUnpairedAtOnce) {
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(c.name);
    qbtest::RemoveSegment();
    c.place();
    const Clock::time_point start = Clock::now();
    // In a child with an alarm: a hang fails the case instead of the suite.
    const int rc = qbtest::RunInChild([] {
      alarm(20);
      QuellbridgeSHM first, second;
      QB_CHILD_CHECK(!first.Open());
      QB_CHILD_CHECK(!second.Open());  // the process-wide join lock was let go
      QB_CHILD_CHECK(first.Beat() == BeatResult::Unavailable);
      QB_CHILD_CHECK(first.ListInstances().empty());
      return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_LT(SecondsSince(start), 5.0);
    struct stat st {};
    EXPECT_EQ(lstat(qbtest::kSegmentPath.c_str(), &st), 0) << "not ours to remove";
  }
  unlink("/dev/shm/qb-link-target");
}

TEST_F(RegistryAbuse, PluginStartsUnpairedWithAFifoUnderTheName) {
  ASSERT_EQ(mkfifo(qbtest::kSegmentPath.c_str(), 0666), 0);
  const int rc = qbtest::RunInChild([] {
    alarm(20);
    qbtest::PluginDriver a, b;
    QB_CHILD_CHECK(!a.plugin->Registry().IsOpen());
    QB_CHILD_CHECK(!b.plugin->Registry().IsOpen());
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// ---- A segment replaced under running instances ---------------------------

class Members : public RegistryAbuse {
 protected:
  void SetUp() override {
    RegistryAbuse::SetUp();
    ASSERT_TRUE(a.Open());
    ASSERT_TRUE(b.Open());
    a.SetDisplayName("Vocals");
    b.SetDisplayName("Drums");
    a.SetRemoteId(b.InstanceId());
    ASSERT_TRUE(b.RefreshRemoteId());
    original = qbtest::SegmentInode();
  }

  // Both are in the segment under the name, named, paired, and found by a
  // newcomer.
  void ExpectRejoinedAndPaired() {
    ASSERT_NE(qbtest::SegmentInode(), original);
    qbtest::RawRegistry raw;
    ASSERT_TRUE(raw.Mapped());
    const QBSlot& slotA = raw.Slot(a.SlotIndex());
    const QBSlot& slotB = raw.Slot(b.SlotIndex());
    EXPECT_EQ(slotA.instanceId, a.InstanceId());
    EXPECT_EQ(slotB.instanceId, b.InstanceId());
    EXPECT_STREQ(slotA.displayName, "Vocals");
    EXPECT_STREQ(slotB.displayName, "Drums");
    EXPECT_EQ(slotA.peerId, b.InstanceId());
    EXPECT_EQ(slotB.peerId, a.InstanceId());
    EXPECT_TRUE(a.RefreshRemoteId());
    EXPECT_EQ(a.RemoteId(), b.InstanceId());
    EXPECT_GE(a.FindSlot(b.InstanceId()), 0);

    QuellbridgeSHM newcomer;
    ASSERT_TRUE(newcomer.Open());
    EXPECT_EQ(newcomer.ListInstances().size(), 2);
    EXPECT_EQ(a.Beat(), BeatResult::Refreshed);
    EXPECT_EQ(b.Beat(), BeatResult::Refreshed);
  }

  QuellbridgeSHM a, b;
  uint64_t original = 0;
};

TEST_F(Members, RejoinASegmentANewcomerReplacedAsDamaged) {
  {
    qbtest::RawRegistry raw;
    raw->version = 7;  // a bad header: the next newcomer replaces the segment
  }
  QuellbridgeSHM newcomer;
  ASSERT_TRUE(newcomer.Open());
  ASSERT_NE(qbtest::SegmentInode(), original);
  EXPECT_EQ(a.Beat(), BeatResult::Rejoined);
  EXPECT_EQ(b.Beat(), BeatResult::Rejoined);
  newcomer.Close();
  ExpectRejoinedAndPaired();
}

TEST_F(Members, RejoinWhenTheSegmentWasRemoved) {
  qbtest::RemoveSegment();
  EXPECT_EQ(a.Beat(), BeatResult::Rejoined) << "creates a new one";
  EXPECT_EQ(b.Beat(), BeatResult::Rejoined) << "joins it";
  ExpectRejoinedAndPaired();
}

TEST_F(Members, HeartbeatRejoinsAndTellsItsOwner) {
  std::mutex m;
  std::condition_variable cv;
  int rejoined = 0;
  Heartbeat beatA, beatB;
  auto hooks = [&] {
    Heartbeat::Hooks h;
    h.onRejoined = [&] {
      std::lock_guard<std::mutex> lock(m);
      ++rejoined;
      cv.notify_all();
    };
    return h;
  };
  ASSERT_TRUE(beatA.Start(a, hooks()));
  ASSERT_TRUE(beatB.Start(b, hooks()));
  qbtest::RemoveSegment();
  {
    std::unique_lock<std::mutex> lock(m);
    // Within a few heartbeats (3 s each); the bound only detects a hang.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return rejoined >= 2; }));
  }
  beatA.Stop();
  beatB.Stop();
  ExpectRejoinedAndPaired();
}

TEST_F(Members, LeftMappingStaysUsableWhileOthersWorkOnIt) {
  QBRegistry* before = a.Header();
  qbtest::RemoveSegment();
  ASSERT_EQ(a.Beat(), BeatResult::Rejoined);
  EXPECT_NE(a.Header(), before);
  {
    // An operation that read the mapping just before the switch still works
    // on valid memory.
    RegistryLock lock(before->mutex, LockMode::SingleTry);
    EXPECT_TRUE(lock.Held());
  }
  // Another replacement within the grace period waits for a later beat; the
  // current mapping is kept beating meanwhile.
  qbtest::RemoveSegment();
  EXPECT_EQ(a.Beat(), BeatResult::Refreshed);
  PassSeconds(QuellbridgeSHM::kRetiredMappingSeconds + 1);
  EXPECT_EQ(a.Beat(), BeatResult::Rejoined);
}

// The plug-ins themselves: their heartbeats notice the new segment, and the
// instances rejoin with their names, their settings and their pairing.
TEST_F(RegistryAbuse, PluginsRejoinAReplacedSegmentWithNameSettingsAndPairing) {
  qbtest::PluginDriver a, b;
  QuellbridgeSHM& ra = a.plugin->Registry();
  QuellbridgeSHM& rb = b.plugin->Registry();
  ra.SetRemoteId(rb.InstanceId());
  ASSERT_TRUE(rb.RefreshRemoteId());
  std::string nameA, nameB;
  {
    qbtest::RawRegistry raw;
    nameA = raw.Slot(ra.SlotIndex()).displayName;
    nameB = raw.Slot(rb.SlotIndex()).displayName;
  }
  const uint64_t original = qbtest::SegmentInode();
  qbtest::RemoveSegment();

  // Within a few heartbeats (3 s each); the bound only detects a hang.
  // Back: alive in the new segment with their settings written again.
  auto bothBack = [&] {
    qbtest::RawRegistry raw;
    if (!raw.Mapped() || qbtest::SegmentInode() == original) return false;
    int found = 0;
    for (const QBSlot& slot : raw->slots)
      found += slot.alive == 1 && (slot.instanceId == ra.InstanceId() || slot.instanceId == rb.InstanceId()) &&
               slot.bandSeq != 0 && slot.hpLpSeq != 0 && slot.controlsSeq != 0;
    return found == 2;
  };
  const Clock::time_point start = Clock::now();
  while (!bothBack() && SecondsSince(start) < 20) SleepResumingNs(50'000'000);
  ASSERT_TRUE(bothBack());
  qbtest::RawRegistry raw;
  const QBSlot& slotA = raw.Slot(ra.SlotIndex());
  const QBSlot& slotB = raw.Slot(rb.SlotIndex());
  EXPECT_EQ(std::string(slotA.displayName), nameA);
  EXPECT_EQ(std::string(slotB.displayName), nameB);
  EXPECT_EQ(slotA.peerId, rb.InstanceId());
  EXPECT_EQ(slotB.peerId, ra.InstanceId());
  EXPECT_TRUE(ra.RefreshRemoteId());
  EXPECT_EQ(ra.RemoteId(), rb.InstanceId());
}

// ---- A lock nobody will ever release --------------------------------------

// A thread id that existed and no longer does.
pid_t DeadThreadId() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(Members, LockWordNamingADeadThreadIsRecoveredAfterTheStaleAge) {
  {
    qbtest::RawRegistry raw;
    // Held, as far as the lock word says, by a thread that is gone and never
    // went through the robust-list repair.
    raw->mutex.__data.__lock = DeadThreadId();
    raw->mutex.__data.__owner = raw->mutex.__data.__lock;
  }
  EXPECT_EQ(a.Beat(), BeatResult::Busy);
  EXPECT_EQ(b.Beat(), BeatResult::Busy);
  PassSeconds(QuellbridgeSHM::kStaleAgeSeconds - 2);
  EXPECT_EQ(a.Beat(), BeatResult::Busy) << "busy for less than the stale age: kept";
  EXPECT_EQ(qbtest::SegmentInode(), original);
  PassSeconds(3);
  EXPECT_EQ(a.Beat(), BeatResult::Rejoined);
  EXPECT_EQ(b.Beat(), BeatResult::Rejoined);
  ExpectRejoinedAndPaired();
}

TEST_F(Members, LockHeldLongByALiveInstanceIsNotTakenForDead) {
  qbtest::LockHeldElsewhere held;
  ASSERT_TRUE(held.Holding());
  EXPECT_EQ(a.Beat(), BeatResult::Busy);
  {
    // Somebody else got the lock meanwhile and showed a sign of life.
    qbtest::RawRegistry raw;
    raw.Slot(b.SlotIndex()).heartbeat = time(nullptr) + QuellbridgeSHM::kStaleAgeSeconds + 1;
  }
  PassSeconds(QuellbridgeSHM::kStaleAgeSeconds + 1);
  EXPECT_EQ(a.Beat(), BeatResult::Busy);
  EXPECT_EQ(qbtest::SegmentInode(), original);
  held.Release();
  EXPECT_EQ(a.Beat(), BeatResult::Refreshed);
}

// ---- Teardown -------------------------------------------------------------

// The destructor joins threads that may be waiting for the lock with the
// half-second retry (the heartbeat's hooks, the editor): leaving cuts those
// waits short.
TEST_F(RegistryAbuse, LeavingCutsAWaitForTheLockShort) {
  QuellbridgeSHM h;
  ASSERT_TRUE(h.Open());
  qbtest::LockHeldElsewhere held;
  ASSERT_TRUE(held.Holding());
  std::atomic<bool> waiting{false};
  Clock::time_point returned;
  std::thread editor([&] {
    waiting = true;
    h.ListInstances();  // with retry: up to half a second
    returned = Clock::now();
  });
  while (!waiting) SleepResumingNs(1'000'000);
  SleepResumingNs(50'000'000);
  const Clock::time_point leaving = Clock::now();
  h.BeginLeaving();
  editor.join();
  EXPECT_LT(std::chrono::duration<double>(returned - leaving).count(), 0.25);
  held.Release();
}

TEST_F(RegistryAbuse, TeardownNeverWaitsOnALockHeldElsewhere) {
  std::vector<std::unique_ptr<qbtest::PluginDriver>> session;
  for (int i = 0; i < 16; ++i) session.push_back(std::make_unique<qbtest::PluginDriver>());
  for (auto& d : session) ASSERT_TRUE(d->plugin->Registry().IsOpen());

  qbtest::LockHeldElsewhere held;
  ASSERT_TRUE(held.Holding());
  const Clock::time_point start = Clock::now();
  session.clear();
  // A few milliseconds each at most; the bound only detects waiting.
  EXPECT_LT(SecondsSince(start), 2.0);
  held.Release();

  // The slots that could not be freed stay claimed until they go stale.
  {
    qbtest::RawRegistry raw;
    int alive = 0;
    for (const QBSlot& slot : raw->slots) alive += slot.alive;
    EXPECT_EQ(alive, 16);
  }
  PassSeconds(QuellbridgeSHM::kStaleAgeSeconds + 1);
  QuellbridgeSHM next;
  ASSERT_TRUE(next.Open());
  EXPECT_TRUE(next.ListInstances().empty());
}

}  // namespace
