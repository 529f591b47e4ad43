// Settings a partner's editor writes into an instance's slot change that
// instance's parameters on its audio path; the host is told through its
// format's own channel (CLAP output events from process, VST3 performEdit
// on the main thread), so its lanes and generic editors show the values in
// effect. Through the real modules, hosted in this process.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HostedPlugin.h"
#include "PairingTestSupport.h"
#include "registry/ParameterTable.h"

namespace {

constexpr int kBlock = 256;

class AdoptedEdits : public ::testing::TestWithParam<qbhost::Format> {};

TEST_P(AdoptedEdits, ReachTheHostAsChangesThePluginMade) {
  qbtest::RemoveSegment();
  std::string error;
  const bool clap = GetParam() == qbhost::Format::Clap;
  auto module = qbhost::LoadModule(clap ? QB_CLAP_MODULE_PATH : QB_VST3_BUNDLE_PATH, GetParam(), error);
  ASSERT_TRUE(module) << error;
  qbtest::RegistryView view;
  const std::set<uint64_t> before = view.AliveIds();
  auto instance = module->CreateInstance();
  ASSERT_TRUE(instance);
  view.Map();
  const uint64_t id = view.NewId(before);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(instance->Activate(48000, kBlock));

  std::vector<double> in(kBlock, 0.0), o0(kBlock), o1(kBlock);
  auto blocks = [&](int n) {
    for (int k = 0; k < n; ++k) {
      const double* ins[] = {in.data(), in.data()};
      double* outs[] = {o0.data(), o1.data()};
      ASSERT_TRUE(instance->Process(ins, 2, outs, 2, kBlock));
      instance->Idle();
    }
  };
  blocks(4);
  instance->TakeParamChangesFromPlugin();

  // The partner's editor: three bands, the range and the controls.
  const int slot = view.SlotOf(id);
  ASSERT_GE(slot, 0);
  ASSERT_TRUE(view.Locked([slot](qb::QBRegistry& r) {
    qb::QBSlot& s = r.slots[slot];
    s.bandCount = 3;
    s.bands[0] = {20, 300, -31, 3, 1, {}};
    s.bands[1] = {300, 4000, -32, 9, 0, {}};
    s.bands[2] = {4000, 20000, -33, 5, 1, {}};
    ++s.bandSeq;
    s.hpHz = 60, s.lpHz = 15000;
    ++s.hpLpSeq;
    s.attackMs = 33, s.releaseMs = 333, s.makeupDb = 3;
    ++s.controlsSeq;
  }));
  blocks(4);

  std::map<uint32_t, double> told;
  for (const auto& [param, value] : instance->TakeParamChangesFromPlugin()) told[param] = value;
  const std::map<uint32_t, double> expected = {
      {qb::kFreqLow, 300},  {qb::kFreqHigh, 4000}, {qb::kThreshLow, -31}, {qb::kThreshMid, -32},
      {qb::kThreshHigh, -33}, {qb::kRatioLow, 3},  {qb::kRatioMid, 9},    {qb::kRatioHigh, 5},
      {qb::kHP, 60},        {qb::kLP, 15000},      {qb::kAttack, 33},     {qb::kRelease, 333},
      {qb::kMakeup, 3}};
  for (const auto& [param, value] : expected) {
    ASSERT_TRUE(told.count(param)) << qb::kParamSpecs[param].name << " not reported";
    EXPECT_NEAR(told[param], value, 1e-6) << qb::kParamSpecs[param].name;
    EXPECT_NEAR(instance->GetParam(param), value, 1e-6) << qb::kParamSpecs[param].name;
  }
  EXPECT_FALSE(told.count(qb::kLinkSlot));

  // Applied once: nothing more to report.
  blocks(4);
  EXPECT_TRUE(instance->TakeParamChangesFromPlugin().empty());
  instance->Deactivate();
}

INSTANTIATE_TEST_SUITE_P(Formats, AdoptedEdits, ::testing::Values(qbhost::Format::Clap, qbhost::Format::Vst3),
                         [](const auto& info) { return std::string(info.param == qbhost::Format::Clap ? "Clap" : "Vst3"); });

}  // namespace
