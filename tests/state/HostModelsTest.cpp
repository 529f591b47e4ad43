// Re-pairing by name under the orders in which hosts create instances and
// restore their states: every saved pair, and only those, comes back; the
// shadow ends up in the real partner; an instance added after the search
// has ended is never paired or changed. The search's clock is the test's.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "StateTestSupport.h"
#include "core/Parameters.h"

namespace {

using qbstate::Counters;
using qbstate::CountersOf;

std::atomic<int64_t> sNowMs{0};
int64_t Now() noexcept { return sNowMs.load(); }

// The saved session: X (no partner any more, it remembers one that was
// deleted), and the pair Y - Z, where Z's editor edited Y.
struct Saved {
  std::string name, peer;
  bool shadow;
};
const Saved kSession[3] = {{"Quellbridge #1", "Quellbridge #4", true},
                           {"Quellbridge #2", "Quellbridge #3", false},
                           {"Quellbridge #3", "Quellbridge #2", true}};
enum { X, Y, Z };
// Which saved state each new instance gets: the first one created gets Z's,
// while it still carries the temporary name Y was saved under.
const int kRestoredInto[3] = {Z, X, Y};

qbstate::Bytes Chunk(qb::Quellbridge& any, const Saved& s) {
  qb::QBStateChunk c = qbstate::Decode(qbstate::Save(any));
  qbstate::SetName(c.instanceName, s.name);
  qbstate::SetName(c.peerName, s.peer);
  if (s.shadow) qbstate::SetEditedShadow(c);
  return qbstate::Encode(c);
}

enum class HostModel {
  CreateAllThenRestore,
  CreateAllThenRestoreSecondsLater,
  CreateAndRestoreOneByOne,
  RestoresSpacedBeyondTheSettlingTime,  // a wrong partner is taken, then let go
};

class HostModels : public ::testing::TestWithParam<HostModel> {
 protected:
  void SetUp() override {
    sNowMs = 5'000'000;
    qb::PersistedState::SetSearchClock(&Now);
  }
  void TearDown() override { qb::PersistedState::SetSearchClock(nullptr); }

  // A new instance with the default name a host process would give it.
  void Create(int i) {
    instances[i] = std::make_unique<qbtest::PluginDriver>();
    instances[i]->plugin->SetInstanceName(("Quellbridge #" + std::to_string(i + 1)).c_str());
  }
  void Restore(int i) {
    ASSERT_EQ(qbstate::Load(*instances[i]->plugin, Chunk(*anchor.plugin, kSession[kRestoredInto[i]])), 354);
  }
  // Time passes; every instance makes a step of its search, as its heartbeat does.
  void Pass(int64_t ms) {
    sNowMs += ms;
    for (auto& d : instances)
      if (d) d->plugin->Persisted().RepairAndReplayShadow();
  }
  uint64_t Id(int i) { return instances[i]->plugin->Registry().InstanceId(); }
  qb::QBSlot Slot(int i) { return registry.SlotOf(*instances[i]->plugin); }

  qbtest::PluginDriver anchor;  // keeps the registry segment while instances come and go
  qbstate::Registry registry;
  std::unique_ptr<qbtest::PluginDriver> instances[3];
};

TEST_P(HostModels, EverySavedPairAndOnlyThoseComesBack) {
  switch (GetParam()) {
    case HostModel::CreateAllThenRestore:
      for (int i = 0; i < 3; ++i) Create(i);
      for (int i = 0; i < 3; ++i) Restore(i);
      break;
    case HostModel::CreateAllThenRestoreSecondsLater:
      for (int i = 0; i < 3; ++i) Create(i);
      Pass(5000);
      for (int i = 0; i < 3; ++i) Restore(i);
      break;
    case HostModel::CreateAndRestoreOneByOne:
      for (int i = 0; i < 3; ++i) {
        Create(i);
        Restore(i);
        Pass(100);
      }
      break;
    case HostModel::RestoresSpacedBeyondTheSettlingTime:
      for (int i = 0; i < 3; ++i) Create(i);
      for (int i = 0; i < 3; ++i) {
        Restore(i);
        Pass(qb::kNameSettleMs);
        Pass(qb::kNameSettleMs);
      }
      break;
  }
  for (int k = 0; k < 4; ++k) Pass(qb::kNameSettleMs);

  EXPECT_EQ(Slot(0).peerId, Id(2));
  EXPECT_EQ(Slot(2).peerId, Id(0));
  EXPECT_EQ(Slot(1).peerId, 0u);
  // Z's edits of Y are in Y, after Y's own restore.
  const qb::QBSlot y = Slot(2);
  EXPECT_EQ(y.hpHz, 90.0f);
  EXPECT_EQ(y.lpHz, 11000.0f);
  EXPECT_EQ(y.makeupDb, 1.5f);
  ASSERT_EQ(y.bandCount, 1);
  EXPECT_EQ(y.bands[0].ratio, 7.0f);
  // X keeps its own settings.
  const qb::QBSlot x = Slot(1);
  EXPECT_EQ(x.hpHz, 20.0f);
  EXPECT_EQ(x.makeupDb, 0.0f);

  // Long after the reload the user adds an instance that gets the name X
  // remembers: it is neither paired nor changed.
  Pass(qb::kNameSearchSeconds * 1000);
  qbtest::PluginDriver newcomer;
  newcomer.plugin->SetInstanceName("Quellbridge #4");
  const Counters before = CountersOf(registry.SlotOf(*newcomer.plugin));
  for (int k = 0; k < 4; ++k) Pass(qb::kNameSettleMs);
  newcomer.Run(std::vector<std::vector<double>>(2, std::vector<double>(512, 0.1)), 512);
  EXPECT_EQ(registry.SlotOf(*newcomer.plugin).peerId, 0u);
  EXPECT_EQ(Slot(1).peerId, 0u);
  EXPECT_EQ(CountersOf(registry.SlotOf(*newcomer.plugin)), before);
  for (int p = 0; p < qb::kNumParams; ++p)
    EXPECT_EQ(newcomer.plugin->GetParam(p)->Value(), qb::ParamDefault(p)) << qb::kParamSpecs[p].name;
}

std::string ModelName(const ::testing::TestParamInfo<HostModel>& info) {
  static const char* const kNames[] = {"CreateAllThenRestore", "CreateAllThenRestoreSecondsLater",
                                       "CreateAndRestoreOneByOne", "RestoresSpacedBeyondTheSettlingTime"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Orders, HostModels,
                         ::testing::Values(HostModel::CreateAllThenRestore, HostModel::CreateAllThenRestoreSecondsLater,
                                           HostModel::CreateAndRestoreOneByOne,
                                           HostModel::RestoresSpacedBeyondTheSettlingTime),
                         ModelName);

}  // namespace
