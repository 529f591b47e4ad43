// Bypass keeps the track aligned, through the real modules: while bypassed
// (the host's VST3 bypass parameter, or the flag another instance's editor
// sets in the slot) the output is the input delayed by exactly the reported
// latency, at every rate the engine supports, and each switch crossfades, so
// the output never steps further than the crossfade lets it.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HostedPlugin.h"
#include "PairingTestSupport.h"
#include "TestSignals.h"
#include "core/AlignedBypass.h"

namespace {

constexpr uint32_t kMakeupId = 10;
constexpr uint32_t kHostBypassId = 65536;
// The processed path is the input delayed and raised by +12 dB: far from the
// dry signal, so a switch without a crossfade would jump.
constexpr double kMakeupDb = 12.0;

enum class Kind { RegistryFlag, HostBypass };

struct Case {
  const char* name;
  qbhost::Format format;
  Kind kind;
};

const Case kCases[] = {{"ClapSlotFlag", qbhost::Format::Clap, Kind::RegistryFlag},
                       {"Vst3SlotFlag", qbhost::Format::Vst3, Kind::RegistryFlag},
                       {"Vst3HostBypass", qbhost::Format::Vst3, Kind::HostBypass}};
// Every rate class of the transform length (512 to 4096 points).
const double kRates[] = {22050, 44100, 48000, 88200, 96000, 176400, 192000};

using Signal = std::vector<std::vector<double>>;

qbhost::HostedModule* Module(qbhost::Format format) {
  static std::map<qbhost::Format, std::unique_ptr<qbhost::HostedModule>> loaded;
  std::unique_ptr<qbhost::HostedModule>& m = loaded[format];
  if (!m) {
    std::string error;
    m = qbhost::LoadModule(format == qbhost::Format::Clap ? QB_CLAP_MODULE_PATH : QB_VST3_BUNDLE_PATH, format, error);
    EXPECT_TRUE(m) << error;
  }
  return m.get();
}

class AlignedBypass : public ::testing::TestWithParam<std::tuple<Case, double>> {
 protected:
  void SetUp() override {
    qbtest::RemoveSegment();
    qbhost::HostedModule* module = Module(Which().format);
    ASSERT_TRUE(module);
    view.Map();
    const std::set<uint64_t> before = view.AliveIds();
    instance = module->CreateInstance();
    ASSERT_TRUE(instance);
    view.Map();
    id = view.NewId(before);
    ASSERT_NE(id, 0u);
    instance->SetParam(kMakeupId, kMakeupDb);
    ASSERT_TRUE(instance->Activate(Rate(), kBlock));
    latency = instance->Latency();
    fade = qb::BypassCrossfadeLength(Rate());
  }

  const Case& Which() const { return std::get<0>(GetParam()); }
  double Rate() const { return std::get<1>(GetParam()); }

  // Between blocks, as the host or another instance's editor does it.
  void SetBypass(bool on) {
    if (Which().kind == Kind::HostBypass) {
      instance->SetParam(kHostBypassId, on ? 1.0 : 0.0);
    } else {
      const int slot = view.SlotOf(id);
      ASSERT_GE(slot, 0);
      ASSERT_TRUE(view.Locked([&](qb::QBRegistry& r) { r.slots[slot].bypass = on ? 1 : 0; }));
    }
  }

  // Processes x[from, from + count) in blocks; appends to y.
  void Run(const Signal& x, size_t from, size_t count, Signal& y) {
    std::vector<double> o0(kBlock), o1(kBlock);
    for (size_t pos = from; pos < from + count; pos += kBlock) {
      const int n = static_cast<int>(std::min<size_t>(kBlock, from + count - pos));
      const double* in[] = {x[0].data() + pos, x[1].data() + pos};
      double* out[] = {o0.data(), o1.data()};
      ASSERT_TRUE(instance->Process(in, 2, out, 2, n));
      for (int c = 0; c < 2; ++c) y[c].insert(y[c].end(), (c ? o1 : o0).begin(), (c ? o1 : o0).begin() + n);
    }
  }

  // An odd block length, so hops and blocks never line up.
  static constexpr int kBlock = 100;
  qbtest::RegistryView view;
  std::unique_ptr<qbhost::HostedInstance> instance;
  uint64_t id = 0;
  int latency = 0;
  int fade = 0;
};

TEST_P(AlignedBypass, BypassedOutputIsTheInputDelayedByTheLatency) {
  ASSERT_GT(latency, 0);
  const size_t stretch = static_cast<size_t>(latency) + 20 * kBlock;
  const Signal x = qbtest::StereoNoise(3 * stretch, 7);
  Signal y(2);
  // Bypassed from the first block: no crossfade to wait for.
  SetBypass(true);
  Run(x, 0, stretch, y);
  SetBypass(false);
  Run(x, stretch, stretch, y);
  SetBypass(true);
  Run(x, 2 * stretch, stretch, y);

  const double gain = std::pow(10.0, kMakeupDb / 20.0);
  for (int c = 0; c < 2; ++c) {
    for (size_t i = 0; i < y[c].size(); ++i) {
      const double delayed = i >= static_cast<size_t>(latency) ? x[c][i - static_cast<size_t>(latency)] : 0.0;
      const size_t part = i / stretch, into = i % stretch;
      if (into < static_cast<size_t>(fade) && part > 0) continue;  // crossfading
      if (part == 1) {
        // Processed: the same alignment, +12 dB (within the engine's float precision).
        ASSERT_NEAR(y[c][i], gain * delayed, 2e-5) << "channel " << c << " sample " << i;
      } else {
        ASSERT_EQ(y[c][i], delayed) << "channel " << c << " sample " << i;
      }
    }
  }
}

TEST_P(AlignedBypass, SwitchingNeverStepsFurtherThanTheCrossfadeAllows) {
  // A slow sine: its own steps are small, and the processed path is the dry
  // one times g. Each sample of a crossfade moves the mix by at most 1 / fade
  // of the distance between the paths, (g - 1) x amplitude, on top of the
  // louder path's own step; an unfaded switch would step by up to that
  // whole distance.
  constexpr double kHz = 50.0, kAmplitude = 0.5;
  const double g = std::pow(10.0, kMakeupDb / 20.0);
  const double ownStep = g * 2.0 * M_PI * kHz * kAmplitude / Rate();
  const double bound = ownStep + (g - 1.0) * kAmplitude / fade + 1e-6;

  const size_t n = static_cast<size_t>(latency) + 60 * kBlock;
  Signal x(2, std::vector<double>(n));
  for (size_t i = 0; i < n; ++i) x[0][i] = x[1][i] = kAmplitude * std::sin(2.0 * M_PI * kHz * static_cast<double>(i) / Rate());
  Signal y(2);
  Run(x, 0, static_cast<size_t>(latency), y);
  // Switches 1 to 6 blocks apart: some long enough to finish the
  // crossfade, some turning it around half way.
  bool on = false;
  size_t pos = static_cast<size_t>(latency);
  for (int k = 0; pos < n; ++k) {
    on = !on;
    SetBypass(on);
    const size_t count = std::min(n - pos, static_cast<size_t>((1 + k % 6) * kBlock));
    Run(x, pos, count, y);
    pos += count;
  }
  double largest = 0.0, distance = 0.0;
  for (size_t i = static_cast<size_t>(latency) + 1; i < n; ++i) {
    largest = std::max(largest, std::fabs(y[0][i] - y[0][i - 1]));
    distance = std::max(distance, std::fabs(y[0][i]));
  }
  EXPECT_GT(distance, 1.5 * kAmplitude) << "the processed path was heard";
  EXPECT_LE(largest, bound) << "crossfade of " << fade << " samples";
  std::cout << "largest step " << largest << ", bound " << bound << ", unfaded up to "
            << (g - 1.0) * kAmplitude << " (crossfade " << fade << " samples)\n";
}

INSTANTIATE_TEST_SUITE_P(KindsAndRates, AlignedBypass, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::ValuesIn(kRates)),
                         [](const ::testing::TestParamInfo<std::tuple<Case, double>>& info) {
                           return std::string(std::get<0>(info.param).name) + "At" +
                                  std::to_string(static_cast<int>(std::get<1>(info.param)));
                         });

}  // namespace
