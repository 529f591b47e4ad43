// Re-pairing by name acts only on settled names, undoes a pairing whose
// partner is renamed while it searches, and searches for a bounded time.
#include "registry/SettledNames.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "RegistryTestSupport.h"

namespace {

using namespace qb;

QBInstanceList List(std::initializer_list<std::pair<uint64_t, const char*>> entries) {
  QBInstanceList list;
  for (const auto& [id, name] : entries) {
    list.items[list.count].instanceId = id;
    std::strncpy(list.items[list.count].displayName, name, kNameSize - 1);
    ++list.count;
  }
  return list;
}

TEST(NameWatch, ANameSettlesAfterStayingTheSame) {
  NameWatch watch;
  watch.Observe(List({{7, "Quellbridge #2"}}), 1000);
  EXPECT_FALSE(watch.Settled(7, 1000));
  watch.Observe(List({{7, "Quellbridge #2"}}), 1000 + kNameSettleMs - 1);
  EXPECT_FALSE(watch.Settled(7, 1000 + kNameSettleMs - 1));
  EXPECT_TRUE(watch.Settled(7, 1000 + kNameSettleMs));
  // A rename starts over; an instance no longer listed is forgotten.
  watch.Observe(List({{7, "Drums"}}), 5000);
  EXPECT_FALSE(watch.Settled(7, 5000 + kNameSettleMs - 1));
  EXPECT_TRUE(watch.Settled(7, 5000 + kNameSettleMs));
  watch.Observe(List({}), 9000);
  EXPECT_FALSE(watch.Settled(7, 20000));
  watch.Observe(List({{7, "Drums"}}), 9100);
  EXPECT_FALSE(watch.Settled(7, 9100 + kNameSettleMs - 1)) << "seen again: settles again";
}

// Three handles in the test's private registry.
class Handles : public ::testing::Test {
 protected:
  void SetUp() override {
    qbtest::RemoveSegment();
    for (auto& h : handles) {
      h = std::make_unique<QuellbridgeSHM>();
      ASSERT_TRUE(h->Open());
    }
  }
  void Name(int i, const char* name) { handles[i]->SetDisplayName(name); }
  QBInstanceList Others(int i) { return handles[i]->ListInstances(); }
  QuellbridgeSHM& H(int i) { return *handles[i]; }
  uint64_t Id(int i) { return handles[i]->InstanceId(); }

  std::array<std::unique_ptr<QuellbridgeSHM>, 3> handles;
};

constexpr char kWanted[kNameSize] = "Quellbridge #2";

TEST_F(Handles, PairsOnlyOnceTheNameHasSettled) {
  Name(1, "Quellbridge #2");
  NameSearch search;
  search.Arm(0);
  EXPECT_EQ(search.Step(H(0), kWanted, Others(0), 0), 0u);
  EXPECT_EQ(H(0).RemoteId(), 0u);
  EXPECT_EQ(search.Step(H(0), kWanted, Others(0), kNameSettleMs - 1), 0u);
  EXPECT_EQ(search.Step(H(0), kWanted, Others(0), kNameSettleMs), Id(1));
  EXPECT_EQ(H(0).RemoteId(), Id(1));
  EXPECT_EQ(H(1).FindSlot(Id(0)), H(0).SlotIndex());
}

TEST_F(Handles, APartnerRenamedByItsRestoreIsLetGoAndTheRealOneTaken) {
  // 1 carries the wanted name only until its own state arrives.
  Name(1, "Quellbridge #2");
  Name(2, "Bass");
  NameSearch search;
  search.Arm(0);
  search.Step(H(0), kWanted, Others(0), 0);
  ASSERT_EQ(search.Step(H(0), kWanted, Others(0), kNameSettleMs), Id(1));
  // The host restores late: 1 becomes "Quellbridge #1", 2 becomes "Quellbridge #2".
  Name(1, "Quellbridge #1");
  Name(2, "Quellbridge #2");
  H(0).RefreshRemoteId();
  EXPECT_EQ(search.Step(H(0), kWanted, Others(0), 3000), 0u);
  H(0).RefreshRemoteId();
  EXPECT_EQ(H(0).RemoteId(), 0u) << "the pairing made by name is undone";
  qbtest::RawRegistry raw;
  EXPECT_EQ(raw.Slot(H(1).SlotIndex()).peerId, 0u) << "and released on the other side";
  EXPECT_EQ(search.Step(H(0), kWanted, Others(0), 3000 + kNameSettleMs), Id(2));
}

TEST_F(Handles, APairingSomebodyElseChoseStopsTheSearch) {
  Name(1, "Quellbridge #2");
  NameSearch search;
  search.Arm(0);
  search.Step(H(0), kWanted, Others(0), 0);
  H(0).SetRemoteId(Id(2));  // the user picked 2
  EXPECT_EQ(search.Step(H(0), kWanted, Others(0), 10 * kNameSettleMs), 0u);
  EXPECT_FALSE(search.Armed(10 * kNameSettleMs));
  EXPECT_EQ(H(0).RemoteId(), Id(2));
}

TEST_F(Handles, ABusyPartnerIsNotTaken) {
  Name(1, "Quellbridge #2");
  H(1).SetRemoteId(Id(2));  // 1 and 2 are paired and alive
  NameSearch search;
  search.Arm(0);
  search.Step(H(0), kWanted, Others(0), 0);
  EXPECT_EQ(search.Step(H(0), kWanted, Others(0), kNameSettleMs), 0u);
  EXPECT_EQ(H(1).RemoteId(), Id(2));
}

TEST_F(Handles, TheSearchEndsAfterItsTime) {
  NameSearch search;
  search.Arm(0);
  const int64_t late = kNameSearchSeconds * 1000;
  search.Step(H(0), kWanted, Others(0), late - 10 * kNameSettleMs);
  Name(1, "Quellbridge #2");  // a newcomer getting the remembered default name
  search.Step(H(0), kWanted, Others(0), late - 1);
  EXPECT_EQ(search.Step(H(0), kWanted, Others(0), late + kNameSettleMs), 0u);
  EXPECT_EQ(H(0).RemoteId(), 0u);
}

TEST(RetryWhileRunning, AClearedFlagEndsTheRetries) {
  qbtest::RemoveSegment();
  QuellbridgeSHM a;
  ASSERT_TRUE(a.Open());
  // Another process holds the lock for a short while; a thread that keeps
  // retrying gets it, one whose flag is cleared gives up first.
  for (bool running : {true, false}) {
    qbtest::LockHeldElsewhere holder;
    ASSERT_TRUE(holder.Holding());
    std::atomic<bool> flag{running};
    std::atomic<bool> held{false};
    std::thread worker([&] {
      RetryWhileRunning scope(flag);
      RegistryLock lock(a.Header()->mutex, LockMode::WithRetry);
      held = lock.Held();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder.Release();
    worker.join();
    EXPECT_EQ(held.load(), running) << "running " << running;
  }
  EXPECT_FALSE(RetryStoppedOnThisThread()) << "the scope ended with its thread";
}

}  // namespace
