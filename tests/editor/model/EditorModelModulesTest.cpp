// The editor's model with partners hosted the way hosts load them: the built
// CLAP and VST3 modules, in this process through the test host and in other
// processes through qb-peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "EditorModelFixture.h"
#include "HostedPlugin.h"
#include "PeerProcess.h"

namespace {

using namespace qb;
using qbtest::OpenEditor;
using qbtest::PeerProcess;

// Any format string other than "clap" selects the VST3 bundle path.
std::string ModulePath(const std::string& format) {
  return format == "clap" ? QB_CLAP_MODULE_PATH : QB_VST3_BUNDLE_PATH;
}

// Instances of the modules in qb-peer processes.
class HostedPeers {
 public:
  // Starts one qb-peer process per index. Create later addresses them by that index.
  explicit HostedPeers(int processCount) {
    for (int i = 0; i < processCount; ++i) processes.push_back(std::make_unique<PeerProcess>(QB_PEER_PATH));
  }
  // A handle to one instance inside a peer. index is the handle string the peer returned for
  // "create", and Ok prefixes it to every command sent for this instance.
  struct Instance {
    PeerProcess* process = nullptr;
    std::string index;
    uint64_t id = 0;
    std::string Ok(const std::string& command, const std::string& args = "") {
      return process->Ok(command + " " + index + (args.empty() ? "" : " " + args));
    }
  };
  // Each module is loaded once per (process, format) pair, under a key such as "0clap", and its
  // handle is reused. The alive ids are captured before "create", so NewId can pick out the id the
  // new instance registered. After that the instance is activated at 48000 Hz with 256-sample
  // blocks.
  Instance Create(int process, const std::string& format, qbtest::RegistryView& view) {
    PeerProcess& peer = *processes[static_cast<size_t>(process)];
    const std::string key = std::to_string(process) + format;
    if (!modules.count(key)) modules[key] = peer.Ok("load " + format + " " + ModulePath(format));
    view.Map();
    const std::set<uint64_t> before = view.AliveIds();
    Instance h;
    h.process = &peer;
    h.index = peer.Ok("create " + modules[key]);
    h.id = view.NewId(before);
    h.Ok("activate", "48000 256");
    return h;
  }
  // True only while every peer process is still running.
  bool Running() const {
    for (const auto& p : processes)
      if (!p->Running()) return false;
    return true;
  }
  // Each peer is expected to quit with exit code 0.
  void Quit() {
    for (auto& p : processes) EXPECT_EQ(p->Quit(), 0);
  }

 private:
  std::vector<std::unique_ptr<PeerProcess>> processes;
  std::map<std::string, std::string> modules;
};

// Instances are created in an order that does not follow process or format: VST3 in process 1,
// CLAP here, then CLAP in process 0. The editor's list must therefore match the registry's alive
// slots, minus its own instance, in slot order.
TEST(EditorWithModules, InstanceListInSlotOrderAcrossProcessesAndFormats) {
  qbtest::FreshRegistry fresh;
  OpenEditor own;
  qbtest::RegistryView view;
  HostedPeers peers(2);
  ASSERT_TRUE(peers.Running());
  std::string error;
  auto clapHere = qbhost::LoadModule(QB_CLAP_MODULE_PATH, qbhost::Format::Clap, error);
  ASSERT_TRUE(clapHere) << error;
  auto vst3Elsewhere = peers.Create(1, "vst3", view);
  auto here = clapHere->CreateInstance();
  ASSERT_TRUE(here);
  auto clapElsewhere = peers.Create(0, "clap", view);
  own.Open();
  own.Poll();

  // expected is built from the registry directly, so the ids and display names must equal the slot
  // contents.
  const EditorModelState s = own.Snapshot();
  std::vector<qbtest::SlotSnapshot> expected;
  for (const qbtest::SlotSnapshot& slot : view.AliveSlots())
    if (slot.instanceId != own.Id()) expected.push_back(slot);
  ASSERT_EQ(s.instances.count, 3);
  ASSERT_EQ(expected.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.instances[i].instanceId, expected[static_cast<size_t>(i)].instanceId) << i;
    EXPECT_EQ(s.instances[i].displayName, expected[static_cast<size_t>(i)].name) << i;
  }
  EXPECT_NE(vst3Elsewhere.id, 0u);
  EXPECT_NE(clapElsewhere.id, 0u);
  // Destroying the in-process instance should remove it from the list on the next poll.
  here.reset();
  own.Poll();
  EXPECT_EQ(own.Snapshot().instances.count, 2) << "a destroyed instance leaves the list";
  peers.Quit();
}

// The partner: a module instance in this process (through the test host)
// or in a qb-peer process.
class Partner {
 public:
  virtual ~Partner() = default;
  uint64_t id = 0;
  // Blocks of 256 samples of a sine (0 Hz: silence).
  virtual void Process(int blocks, double hz) = 0;
  // Reads the partner's current value for a parameter id.
  virtual double Param(int id) = 0;
};

class PartnerHere : public Partner {
 public:
  // If the module fails to load or create, id stays 0 and the test's ASSERT_NE stops there. The
  // alive set is captured before CreateInstance so NewId finds the newly registered id.
  PartnerHere(const std::string& format, qbtest::RegistryView& view) {
    std::string error;
    module = qbhost::LoadModule(ModulePath(format), format == "clap" ? qbhost::Format::Clap : qbhost::Format::Vst3,
                                error);
    if (!module) return;
    view.Map();
    const std::set<uint64_t> before = view.AliveIds();
    instance = module->CreateInstance();
    view.Map();
    id = view.NewId(before);
    if (instance) instance->Activate(48000.0, 256);
  }
  ~PartnerHere() override {
    if (instance) instance->Deactivate();
  }
  void Process(int blocks, double hz) override {
    std::vector<double> l(256), r(256), o0(256), o1(256);
    const double* in[2] = {l.data(), r.data()};
    double* out[2] = {o0.data(), o1.data()};
    for (int b = 0; b < blocks; ++b) {
      // Amplitude 0.5, and phase carries across blocks and calls so the sine stays continuous.
      // With hz 0 every sample is 0.
      for (int i = 0; i < 256; ++i, ++phase) l[i] = r[i] = 0.5 * std::sin(2.0 * M_PI * hz * phase / 48000.0);
      instance->Process(in, 2, out, 2, 256);
    }
  }
  double Param(int paramId) override { return instance->GetParam(static_cast<uint32_t>(paramId)); }

 private:
  std::unique_ptr<qbhost::HostedModule> module;
  std::unique_ptr<qbhost::HostedInstance> instance;
  int64_t phase = 0;
};

class PartnerElsewhere : public Partner {
 public:
  // One peer process. If it is not running, id stays 0.
  PartnerElsewhere(const std::string& format, qbtest::RegistryView& view) : peers(1) {
    if (!peers.Running()) return;
    instance = peers.Create(0, format, view);
    id = instance.id;
  }
  ~PartnerElsewhere() override { peers.Quit(); }
  void Process(int blocks, double hz) override {
    // A positive hz adds a "sine:<hz>:0.5" source, and 0 sends silence. The amplitude matches
    // PartnerHere.
    instance.Ok("process", std::to_string(blocks) + (hz > 0 ? " sine:" + std::to_string(hz) + ":0.5" : ""));
  }
  // The peer replies with text, which stod parses.
  double Param(int paramId) override { return std::stod(instance.Ok("getparam", std::to_string(paramId))); }

 private:
  HostedPeers peers;
  HostedPeers::Instance instance;
};

struct PartnerCase {
  const char* name;
  const char* format;
  bool elsewhere;
};

// Lets gtest print the case by its name.
void PrintTo(const PartnerCase& c, std::ostream* os) { *os << c.name; }

class EditorWithModulePartner : public ::testing::TestWithParam<PartnerCase> {};

TEST_P(EditorWithModulePartner, MirrorsThePartnerAndItsAudioPathAdoptsTheEditorsEdits) {
  qbtest::FreshRegistry fresh;
  OpenEditor own;
  qbtest::RegistryView view;
  std::unique_ptr<Partner> partner;
  if (GetParam().elsewhere)
    partner = std::make_unique<PartnerElsewhere>(GetParam().format, view);
  else
    partner = std::make_unique<PartnerHere>(GetParam().format, view);
  ASSERT_NE(partner->id, 0u);
  // The remote id is set before Open, so the model starts out paired with the partner.
  own.Registry().SetRemoteId(partner->id);
  own.Open();
  // 40 blocks of 3000 Hz let the partner publish a spectrum. The four polls that follow mirror it
  // together with the default band.
  partner->Process(40, 3000.0);
  own.Poll(4);

  EditorModelState s = own.Snapshot();
  EXPECT_EQ(s.remoteId, partner->id);
  ASSERT_EQ(s.remoteBands.count, 1) << "the module's default band";
  EXPECT_EQ(s.remoteBands[0].freqLo, 20);
  EXPECT_EQ(s.remoteBands[0].freqHi, 20000);
  const int loudest = static_cast<int>(std::max_element(s.remoteSpectrum, s.remoteSpectrum + kDisplayBands) -
                                       s.remoteSpectrum);
  // Expected point for 3000 Hz: (3.47712 − 1.30103) × 256 / 3 ≈ 185.7, truncated to 185, with ±2
  // allowed.
  EXPECT_NEAR(loudest, static_cast<int>((std::log10(3000.0) - 1.30103) * 256.0 / 3.0), 2);

  // Edits of the partner's bands reach its parameters through its audio path.
  own.Edit([](EditorModel& m, EditorModelState& st) {
    // Runs under the model mutex, the way an editor handler does.
    st.remoteBands.count = 3;
    st.remoteBands[0] = SpectralBand{20, 250, true, 2, -33};
    st.remoteBands[1] = SpectralBand{250, 3000, true, 6, -21};
    st.remoteBands[2] = SpectralBand{3000, 20000, true, 9, -8};
    // Sorting first gives the pushed list shared boundaries at 250 and 3000, which become the
    // partner's crossover parameters.
    m.sortRemoteBands();
    m.pushRemoteBandsToSHM();
  });
  // Two silent blocks let the partner's audio path take the registry write into its parameters.
  partner->Process(2, 0.0);
  const std::pair<int, double> expected[] = {{kFreqLow, 250}, {kFreqHigh, 3000}, {kThreshLow, -33},
                                             {kThreshMid, -21}, {kThreshHigh, -8}, {kRatioLow, 2},
                                             {kRatioMid, 6},   {kRatioHigh, 9}};
  // Compares each mapped parameter within 1e-3 and names it on failure.
  for (const auto& [param, value] : expected) EXPECT_NEAR(partner->Param(param), value, 1e-3) << kParamSpecs[param].name;
  // A further poll must show the three bands read back from the partner's slot.
  own.Poll();
  s = own.Snapshot();
  ASSERT_EQ(s.remoteBands.count, 3);
  EXPECT_EQ(s.remoteBands[1].thresholdDb, -21);
}

// Each case's name becomes the test name suffix.
INSTANTIATE_TEST_SUITE_P(Placements, EditorWithModulePartner,
                         ::testing::Values(PartnerCase{"ClapInThisProcess", "clap", false},
                                           PartnerCase{"Vst3InThisProcess", "vst3", false},
                                           PartnerCase{"ClapInAnotherProcess", "clap", true},
                                           PartnerCase{"Vst3InAnotherProcess", "vst3", true}),
                         [](const ::testing::TestParamInfo<PartnerCase>& info) { return std::string(info.param.name); });

}  // namespace
